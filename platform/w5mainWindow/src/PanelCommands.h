#pragma once
// The main window's commands that open the platform's own panels and dialogs.
class HostMainWindow;

namespace w5mw_panels {
void register_panel_commands(HostMainWindow* window);
}
