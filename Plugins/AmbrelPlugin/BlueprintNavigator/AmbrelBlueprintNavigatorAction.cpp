#include "AmbrelBlueprintNavigatorAction.h"

#include "BlueprintNavigator.h"

#include <W5MainWindow/Controller.h>
#include <W5MainWindow/MainWindow.h>

#include <W5Db/ProjectSelectionModel.h>
#include <W5Db/WorkspaceManager.h>

const zk::ActionInfo AmbrelBlueprintNavigatorAction::info { "lum.ui.actions.blueprint.navigator",
    QT_TRANSLATE_NOOP("Action", "Blueprint\nNavigator"),
    QT_TRANSLATE_NOOP("Action",
        "Opens the Blueprint Navigator to display Ambrel surveys (clouds and images) along to their trajectories."),
    ":/images/BlueprintNavigator48.png", "" };

AmbrelBlueprintNavigatorAction::AmbrelBlueprintNavigatorAction(AmbrelPlugin* plugin, QObject* parent)
    : zk::Command_OnlyOne<AmbrelSurveyItem>(info, parent)
    , m_plugin(plugin)
{ }

BlueprintNavigator* AmbrelBlueprintNavigatorAction::navigator() const
{
    return m_navigator.data();
}

void AmbrelBlueprintNavigatorAction::run()
{
    zk::WorkspaceManager* manager = workspaceManager();
    if (!manager || !manager->projectSelectionModel())
        return;
    AmbrelSurveyItem* survey = nullptr;
    for (TreeItem* item : manager->projectSelectionModel()->selectedItems())
        if ((survey = qobject_cast<AmbrelSurveyItem*>(item)))
            break;
    if (!survey)
        return;
    Lum3Controller* controller = Lum3Controller::instance();
    auto* window = controller ? qobject_cast<HostMainWindow*>(controller->mainWindow(0)) : nullptr;
    if (!window || !window->glScene())
        return;
    if (m_navigator && !m_navigator->isClosing()) {
        if (m_navigator->showsItem(survey))
            return;
        BlueprintNavigator* old = m_navigator.data();
        if (old->parentWidget())
            window->detachBlueprintNavigator();
        window->setBlueprintNavigator(nullptr);
        old->close();
        old->deleteLater();
        m_navigator = nullptr;
    }
    // A tool window of the main window: it stays above it as the floating dialogs do.
    auto* navigator = new BlueprintNavigator(survey, manager, window->glScene(), m_plugin, window, Qt::Tool);
    // An empty survey has closed its panel already.
    if (navigator->isClosing())
        return;
    m_navigator = navigator;
    window->setBlueprintNavigator(navigator);
    window->showBlueprintNavigator();
}
