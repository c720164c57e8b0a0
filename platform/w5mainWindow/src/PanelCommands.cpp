#include "PanelCommands.h"
#include "FunctionCommand.h"

#include <W5MainWindow/Commands.h>
#include <W5MainWindow/Controller.h>
#include <W5MainWindow/MainWindow.h>
#include <W5MainWindow/RangeSpikesAlgorithm.h>
#include <W5MainWindow/Recipe.h>

#include <W5Db/Command.h>
#include <W5Db/Processor.h>
#include <W5Db/ProjectSelectionModel.h>
#include <W5Db/WorkspaceManager.h>

#include <ProcessingDialog/ProcessingDialog.h>

#include <functional>

namespace w5mw_panels {

using panel_command = w5mw::function_command;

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

    // The remedy of panels that need normals: the same dialog on the selected clouds with the normals
    // step alone chosen, so that a run adds the "Inclination" layer and nothing else.
    static const zk::ActionInfo preprocessCloud { "lum.ui.actions.upc.preprocess", "Preprocess point cloud...",
        "Compute the normals of the selected point clouds in the processing dialog", "", "" };
    manager->registerCommand(new panel_command(preprocessCloud, [window] {
        Lum3Controller* controller = Lum3Controller::instance();
        ProcessingDialog* dialog = controller ? controller->modelCommands()->processClouds(
                                       window->workspaceManager()->projectSelectionModel()->selectedItems())
                                              : nullptr;
        if (!dialog)
            return;
        for (int row = 0; row < dialog->rowCount(); ++row)
            if (Processor* processor = dialog->processorAt(row))
                for (ProcessingStep* step : processor->steps())
                    step->setEnabled(step->xmlNodeName() == QLatin1String("Normals"));
        // The step table shows the checks of the current row: it is filled again.
        dialog->initStepTableAndSelectAllItems();
    }));
}

} // namespace w5mw_panels
