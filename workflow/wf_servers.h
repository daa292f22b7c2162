// Workflows over all warehouse servers: the retest behind the busy prompt, and the barcode
// check with its corrections.
#pragma once

#include "workflow.h"

class TWhDBList;

// "重新检测网络": the list read again from the master (when no test runs), then every server
// tested again behind the busy prompt.
class TRetestServers : public TWorkflow {
public:
    TRetestServers(TWorkflowHost& host, TWhDBList& list);
    void Run();

private:
    TWhDBList& FList;
};

// "检查/改正不合格的条码": every reachable warehouse lists its barcodes with invisible
// characters (after a retest when tests still run); the window shows them and has them
// corrected through this workflow.
class TBarcodeCheck : public TWorkflow {
public:
    TBarcodeCheck(TWorkflowHost& host, TWhDBList& list);
    void Run();

private:
    TWhDBList& FList;
};
