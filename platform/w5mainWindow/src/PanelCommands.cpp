#include "PanelCommands.h"

#include <W5MainWindow/MainWindow.h>
#include <W5MainWindow/Recipe.h>

#include <W5Db/Command.h>
#include <W5Db/WorkspaceManager.h>

#include <functional>

namespace w5mw_panels {

namespace {
class panel_command : public zk::Command
{
public:
    panel_command(const zk::ActionInfo& info, std::function<void()> fn)
        : zk::Command(info)
        , m_fn(std::move(fn))
    { }
    void run() override { m_fn(); }

private:
    std::function<void()> m_fn;
};
} // namespace

void register_panel_commands(HostMainWindow* window)
{
    zk::WorkspaceManager* manager = window->workspaceManager();
    // Navigation > UCS views.
    static const zk::ActionInfo ucsEditor { "lum.ui.actions.ucs.editor", "UCS editor...",
        "Edit the name, origin and rotation of the current UCS, or make a new one", "", "" };
    manager->registerCommand(new panel_command(ucsEditor, [window] {
        window->recipeWindow()->showRecipy(RecipeWindow::UCSEditor);
    }));
}

} // namespace w5mw_panels
