// fault_courier: started by the crashed program's crash handler with everything it needs on its
// command line; shows the crash dialog and ends with it.
#include "fault_courier_dialog.hpp"
#include "fault_courier_options.hpp"

#include <CLI/CLI.hpp>

#include <QApplication>

int main(int argc, char** argv)
{
    fault_courier_options options;
    CLI::App cli{"fault_courier"};
    cli.add_option("--app_name", options.app_name, "Application name")->required();
    cli.add_option("--app_version", options.app_version, "Application version");
    cli.add_option("--org_name", options.org_name, "Organization name");
    cli.add_option("--exe_path", options.exe_path, "Path to crashed exe")->required();
    cli.add_option("--project_file", options.project_file, "Path to open project");
    cli.add_option("--log_folder", options.log_folder, "Path to log folder")->required();
    cli.add_option("--crash_db_folder", options.crash_db_folder, "Path to crashpad db folder")->required();
    CLI11_PARSE(cli, argc, argv);

    QApplication app(argc, argv);
    fault_courier_dialog dialog(options);
    dialog.show();
    return app.exec();
}
