#include "dlg_bad_barcodes.h"
