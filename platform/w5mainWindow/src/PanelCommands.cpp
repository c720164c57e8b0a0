#include "PanelCommands.h"

#include <W5MainWindow/Commands.h>
#include <W5MainWindow/Controller.h>
#include <W5MainWindow/MainWindow.h>
#include <W5MainWindow/RangeSpikesAlgorithm.h>
#include <W5MainWindow/Recipe.h>

#include <W5Db/Command.h>
#include <W5Db/ProjectSelectionModel.h>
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

    // Data Management > Cloud processing: the processing dialog on the selected clouds, with the
    // range-spike remover among the range gate's choices.
    RangeSpikesAlgorithm::registerWithProcessors();
    static const zk::ActionInfo processClouds { "lum.ui.actions.process.clouds", "Process clouds...",
        "Run filters and other processing steps on the selected point clouds", "", "" };
    manager->registerCommand(new panel_command(processClouds, [window] {
        if (Lum3Controller* controller = Lum3Controller::instance())
            controller->modelCommands()->processClouds(
                window->workspaceManager()->projectSelectionModel()->selectedItems());
    }));
}

} // namespace w5mw_panels
