// A second launcher for the rotation tests: loads the warehouse list from the test master
// server, prints "ready", waits for a line on standard input, rotates and prints
// "changed=<records with a new password>". On an error it prints "error=<message>" and
// exits with 1. The environment (master server, ODBC registration, station) comes from
// the test that starts it; WH_ROTATE_TOOL_MASTER, when set, is the master address it uses
// instead (another node of a master cluster, or a list of nodes).
#include "mysql_test_util.h"
#include "test_env.h"
#include "wh_db.h"

#include <QCoreApplication>

#include <iostream>
#include <string>

int main(int argc, char** argv) {
    TestEnv::SetUpProcess();
    int rc = 1;
    {
        QCoreApplication app(argc, argv);
        TSQLDBLibraryLoader loader;
        try {
            loader.LibraryName = MysqlTest::EmbeddedLibraryFile();
            loader.SetEnabled(true);
            auto master = MysqlTest::NewMasterConnection();
            const QString address = qEnvironmentVariable("WH_ROTATE_TOOL_MASTER");
            if (!address.isEmpty()) master->HostName = address;
            master->Open();
            {
                TWhDBList list(master.get(), nullptr);
                std::cout << "ready" << std::endl;
                std::string go;
                std::getline(std::cin, go);
                list.RotatePasswords();
                int changed = 0;
                for (int i = 0; i < list.Count(); ++i) changed += list[i]->PswdChanged ? 1 : 0;
                std::cout << "changed=" << changed << std::endl;
            }
            master->CloseSafely();
            rc = 0;
        } catch (const std::exception& e) {
            std::cout << "error=" << e.what() << std::endl;
        } catch (...) {
            std::cout << "error=an exception of an unknown type" << std::endl;
        }
        TMySQL56Connection::ThreadEnd();
        loader.SetEnabled(false);
    }
    TestEnv::TearDownProcess();
    return rc;
}
