/*
 * Runs the export commands of a survey, from the user's choices to the closing message. A command
 * finds the selected survey, asks for clouds where panoramas are possible, shows a dialog, and
 * then hands over either to the survey exporter or to export_panoramas. The latter runs the
 * cameras exporter on the calling thread; its finish signal leads to on_panorama_export_finished,
 * which restores the view, cleans up and reports. A shared context carries the exporter, the saved
 * draw options and the destination between these steps. Command bodies run inside guarded, so an
 * exception ends in a message.
 */
#include "ambrel_export_commands.h"

#include "ambrel_export_survey_dialog.h"
#include "ambrel_export_virtual_scans_dialog.h"
#include "ambrel_survey_exporter.h"

#include <W5MainWindow/Controller.h>
#include <W5MainWindow/MainWindow.h>
#include <W5MainWindow/ProcessListWindow.h>

#include <W5Db/TreeItemModel.h>
#include <W5Db/WorkspaceManager.h>

#include <W5Core/ExceptionSafeApp.h>

#include <zk_graphics/camera_manager.hpp>

#include <zk_utils/log_source.hpp>

#include "CloudsPickerDialog.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QUrl>
#include <QtGui/QDesktopServices>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>

#define AMBREL_EXPORT_COMMAND_LOG(level, ...)                                                                \
    ZK_LOG_FROM(::zk::utils::logging::source_from(__FILE__, "Plugins/AmbrelPlugin/"), level, __VA_ARGS__)

namespace {

using zk::utils::logging::log_level;

// Free functions have no tr() of their own, so the translation context is spelled out here. Texts
// are found only if the translation files list them under this same context.
QString tr_plugin(const char* text)
{
    return QCoreApplication::translate("AmbrelPlugin", text);
}

// Gives null when there is no controller yet or its first window is of another type. Callers test
// the result before they reach for the camera manager or redraw the scene.
HostMainWindow* main_window()
{
    Lum3Controller* controller = Lum3Controller::instance();
    return controller ? qobject_cast<HostMainWindow*>(controller->mainWindow(0)) : nullptr;
}

// Position counts in this table: create_export_commands picks entries by index, and for the first
// eight the same number is also the target given to the command. A new entry in the middle would
// shift all that follow. QT_TRANSLATE_NOOP marks the texts for translation but leaves them
// untranslated here.
const zk::ActionInfo kExportActions[] = {
    { "lum.ui.actions.ambrel.export.atiscloud", QT_TRANSLATE_NOOP("Action", "ATIS cloud..."),
        QT_TRANSLATE_NOOP("Action", "Exports the Ambrel project to ATIS cloud."), ":/images/atiscloud.png", "" },
    { "lum.ui.actions.ambrel.export.collage", QT_TRANSLATE_NOOP("Action", "Topcon Collage Web..."),
        QT_TRANSLATE_NOOP("Action", "Exports the Ambrel project to Topcon Collage Web."), ":/images/collage_web.svg", "" },
    { "lum.ui.actions.ambrel.export.orbit", QT_TRANSLATE_NOOP("Action", "Orbit 3DM..."),
        QT_TRANSLATE_NOOP("Action", "Exports the Ambrel project to Orbit."), ":/images/ExportToOrbit.png", "" },
    { "lum.ui.actions.ambrel.export.benaco", QT_TRANSLATE_NOOP("Action", "Benaco..."),
        QT_TRANSLATE_NOOP("Action", "Exports the Ambrel project to Benaco."), ":/images/benaco.png", "" },
    { "lum.ui.actions.ambrel.export.cintoo", QT_TRANSLATE_NOOP("Action", "Cintoo Cloud..."),
        QT_TRANSLATE_NOOP("Action", "Exports the Ambrel project to Cintoo."), ":/images/cintoo.svg", "" },
    { "lum.ui.actions.ambrel.export.geoplus", QT_TRANSLATE_NOOP("Action", "Geo-Plus..."),
        QT_TRANSLATE_NOOP("Action", "Exports the Ambrel project to Geo-Plus."), ":/images/geoplus_vlidar.svg", "" },
    { "lum.ui.actions.ambrel.export.faro", QT_TRANSLATE_NOOP("Action", "FARO WebShare..."),
        QT_TRANSLATE_NOOP("Action", "Exports the Ambrel project to FARO WEB Share."), ":/images/faro_webshare.svg", "" },
    { "lum.ui.actions.ambrel.export.recap", QT_TRANSLATE_NOOP("Action", "Autodesk ReCap..."),
        QT_TRANSLATE_NOOP("Action", "Exports the Ambrel project to Autodesk ReCap."), ":/images/recap.ico", "" },
    { "lum.ui.actions.ambrel.export.virtual_scans", QT_TRANSLATE_NOOP("Action", "Export 3D Panorama..."),
        QT_TRANSLATE_NOOP("Action", "Export Ambrel camera positions as measurable panorama images."),
        ":/images/3D_panorama.svg", "" },
};

// True means the user has been warned and the command should stop; false means there are cameras
// and it may go on.
bool warn_without_cameras(AmbrelSurveyItem* survey, const QString& title)
{
    if (zk::ambrel::survey_has_cameras(survey))
        return false;
    QMessageBox::warning(QApplication::activeWindow(), title,
        tr_plugin("The selected Ambrel Survey doesn't contain any cameras. No data will be exported.."),
        QMessageBox::Ok);
    return true;
}

// The survey export of steps 4 to 6 of a survey command, from an accepted dialog.
void run_survey_export(AmbrelSurveyItem* survey, const zk::gui::ambrel_export_survey_dialog& dialog, int target,
    const QString& title)
{
    // The delivery's positions are written in its clouds' frame, global coordinates, under any UCS.
    const zk::ambrel::survey_exporter exporter;
    const QString destination = dialog.export_directory();
    const auto result = exporter.export_survey(survey, destination, target, dialog.image_sources(),
        dialog.streaming_sampling_step(), dialog.sharp_frames_only());
    if (result)
        zk::ambrel::show_export_success(*result, destination, title);
    else
        zk::ambrel::show_export_error(result.error(), title);
}

// The options of a panorama export from the survey dialog of FARO, ReCap or Cintoo.
zk::io::ambrel_cameras_exporter::options panorama_options(const zk::gui::ambrel_export_dialog_base& dialog)
{
    // The cloud export and the addition to the project are not set here and keep their default of
    // false; each command decides on them after this call. The steepness stays a percentage and is
    // turned into a fraction only where the filter is run.
    zk::io::ambrel_cameras_exporter::options o;
    o.quality = 0;
    o.compute_normals = dialog.compute_normals();
    o.normals_neighbourhood_size = dialog.normals_neighbors_size();
    o.hide_backfacing_points = dialog.hide_backfacing_points();
    o.time_window_filter = dialog.time_window_filter_enabled();
    o.time_window = dialog.time_window();
    o.depth_discontinuity_filter = dialog.depth_discontinuity_filter_enabled();
    o.mask_border = dialog.mask_border();
    o.minimum_jump = dialog.min_jump();
    o.adaptive_steepness = dialog.steepness();
    o.distance_filter = dialog.distance_filter_enabled();
    o.minimum_distance = dialog.min_distance();
    o.maximum_distance = dialog.max_distance();
    o.sharpest_frames_only = dialog.sharp_frames_only();
    return o;
}

// The clouds whose cameras are exported; empty optional when the picker was cancelled.
std::optional<QList<ModelItem*>> pick_models(zk::WorkspaceManager* manager)
{
    CloudsPickerDialog picker(manager->projectHierarchy(), false, true, nullptr);
    if (!picker.exec())
        return std::nullopt;
    // A picker accepted with nothing chosen would give an empty list, not an empty optional, and
    // the callers would go on with it.
    QList<ModelItem*> models;
    AMBREL_EXPORT_COMMAND_LOG(log_level::info, "User selected models:");
    for (UnstructuredPointCloudItem* cloud : picker.selected_clouds()) {
        AMBREL_EXPORT_COMMAND_LOG(log_level::info, "{}", cloud->name().toStdString());
        models << cloud;
    }
    return models;
}

// Runs the body; an exception leaving it is reported under the title instead of ending the program.
template<class F> void guarded(const QString& title, F&& body)
{
    try {
        body();
    } catch (...) {
        // Called inside the handler, where the exception being reported is still the current one.
        ExceptionSafeApp::reportCurrentException(title);
    }
}

} // namespace

namespace zk::ambrel {

// The index is not tested and must lie between 0 and 8. The reference points into a static table,
// so it stays valid after the call.
const zk::ActionInfo& export_action_info(int index)
{
    return kExportActions[index];
}

// The commands are created with new and nothing here deletes them, so they pass to the caller. The
// second argument is the target, equal to the action's index, except for the last command: it has
// -1, the kind of value for which ambrel_panorama_export_command::run opens the panorama dialog
// instead of a survey dialog.
QList<zk::Command*> create_export_commands()
{
    const QString atis = zk::gui::ambrel_export_survey_dialog::atis_service_name() + QStringLiteral("...");
    return {
        new ambrel_export_for_atiscloud_command(kExportActions[0], 0, atis),
        new ambrel_export_for_collage_command(kExportActions[1], 1, QStringLiteral("Topcon Collage Web...")),
        new ambrel_export_for_orbit_command(kExportActions[2], 2, QStringLiteral("Orbit 3DM...")),
        new ambrel_export_for_benaco_command(kExportActions[3], 3, QStringLiteral("Benaco...")),
        new ambrel_export_for_cintoo_command(kExportActions[4], 4, QStringLiteral("Cintoo Cloud...")),
        new ambrel_export_for_geoplus_command(kExportActions[5], 5, tr_plugin("Export to Geo-Plus")),
        new ambrel_export_for_faro_command(kExportActions[6], 6, tr_plugin("Export to FARO WebShare")),
        new ambrel_export_for_recap_command(kExportActions[7], 7, tr_plugin("Export to Autodesk ReCap")),
        new ambrel_export_virtual_scans_command(kExportActions[8], -1, tr_plugin("Export 3D Panorama")),
    };
}

// Does nothing when there was no camera manager to save from. The saved options are read and not
// used up, so a second call gives the same view.
void restore_view(const panorama_export_context& context)
{
    if (!context.camera_manager || !context.saved_draw_options)
        return;
    // Every draw option the export may write, as it was before the export.
    zk::graphics::draw_options& now = context.camera_manager->get_draw_options();
    // The assignments go straight into the live options, field by field. A draw option that the
    // export starts to change has to be added to this list, or it would stay changed afterwards.
    const zk::graphics::draw_options& saved = *context.saved_draw_options;
    now.background_top_color = saved.background_top_color;
    now.background_bottom_color = saved.background_bottom_color;
    now.draw_splats = saved.draw_splats;
    now.draw_normals = saved.draw_normals;
    now.hide_backfacing = saved.hide_backfacing;
    now.set_light(saved.light());
    if (HostMainWindow* window = main_window())
        window->updateGlScene();
}

// Does not return until the export has ended, because process() runs on the calling thread. The
// outcome is not returned: it is told to the user by the finish handler, and an exception is
// passed on to the caller.
void export_panoramas(AmbrelSurveyItem* survey, const QString& destination, int image_sources, double sampling_step,
    const QList<ModelItem*>& models, int format, const zk::io::ambrel_cameras_exporter::options& options,
    zk::graphics::camera_manager* camera_manager, const QString& title)
{
    // Must be asked before mkpath, which also succeeds for a folder that is already there. The
    // answer decides later whether a cancel may remove the whole folder or just the files written
    // into it.
    const bool existed = QFileInfo(destination).isDir();
    if (!QDir().mkpath(destination)) {
        AMBREL_EXPORT_COMMAND_LOG(log_level::error, "Failed to create directory {}", destination.toStdString());
        QMessageBox::warning(QApplication::activeWindow(), title,
            tr_plugin("Failed to create export directory %1").arg(destination), QMessageBox::Ok);
        return;
    }
    // Shared between this function and the finish handler. The draw options are copied into it by
    // value before the exporter runs, since the live ones change during the export.
    auto context = std::make_shared<panorama_export_context>();
    context->destination = destination;
    if (camera_manager)
        context->saved_draw_options = std::make_unique<zk::graphics::draw_options>(camera_manager->get_draw_options());
    context->camera_manager = camera_manager;
    context->title = title;
    context->created_destination = !existed;
    // This local pointer keeps the exporter alive while process() is still on the stack, even
    // though the finish handler drops the context's pointer in the middle of it.
    auto exporter = std::make_shared<zk::io::ambrel_cameras_exporter>(
        survey, destination, image_sources, sampling_step, models, format, options);
    context->exporter = exporter;
    if (Lum3Controller* controller = Lum3Controller::instance())
        if (ProcessListWindow* list = controller->processListWindow())
            list->addProcess(exporter.get());
    // The context holds the exporter and this connection holds the context, a ring of shared
    // pointers that would keep itself alive. Resetting context->exporter, in the finish handler or
    // in the catch below, breaks it. The test for null also makes a second finish signal do
    // nothing.
    QObject::connect(exporter.get(), &W5Thread::processFinish, exporter.get(), [context] {
        if (context->exporter)
            on_panorama_export_finished(*context);
    });
    try {
        exporter->process();
    } catch (...) {
        // The export ended without its finish: the view is put back here.
        if (context->exporter) {
            // An exporter still in the context means the finish handler has not started. Otherwise
            // the view is that handler's business and is left alone here.
            context->exporter.reset();
            restore_view(*context);
        }
        // Passed on so that guarded, around the command's body, can report it under the command's
        // title.
        throw;
    }
}

// Needs a context that still has its exporter. The status picks one ending: a cancel cleans up
// silently, a missing camera and failures give a warning, and a full success offers to open the
// folder.
void on_panorama_export_finished(panorama_export_context& context)
{
    AMBREL_EXPORT_COMMAND_LOG(log_level::info, "Finalizing the 3D panorama export command...");
    // All results are copied out before the exporter is let go, because the rest of the function
    // works without it. The reset also marks the context as finished for the signal handler and
    // the catch in export_panoramas.
    const int status = context.exporter->status();
    const QStringList failures = context.exporter->failures();
    const QStringList written = context.exporter->written_files();
    const int exported = context.exporter->exported_panoramas();
    context.exporter.reset();

    // The view gets back what the export changed, whatever the outcome.
    restore_view(context);

    // In a folder that existed before, the files already there are kept: only paths on the
    // exporter's own list are removed.
    if (status == zk::io::ambrel_cameras_exporter::canceled) {
        // Only what this export made goes: the whole folder when the export created it, else its files.
        if (context.created_destination)
            QDir(context.destination).removeRecursively();
        else
            for (const QString& file : written)
                QFile::remove(file);
        return;
    }
    // Unlike the removal after a cancel, rmdir takes away only an empty folder, so one that holds
    // anything stays.
    if (status == zk::io::ambrel_cameras_exporter::no_camera) {
        if (context.created_destination)
            QDir().rmdir(context.destination);
        QMessageBox::warning(QApplication::activeWindow(), context.title, tr_plugin("No cameras were found"), QMessageBox::Ok);
        return;
    }
    // Reached for partly failed exports and for formats that cannot be written. The number of
    // finished panoramas chooses between the two openings of the message.
    if (status != zk::io::ambrel_cameras_exporter::finished) {
        // A folder this export made and left empty does not stay behind.
        if (context.created_destination)
            QDir().rmdir(context.destination);
        QString text = exported > 0 ? tr_plugin("%1 3D panoramas were exported to\n%2\nbut some of the export failed:")
                                          .arg(exported)
                                          .arg(context.destination)
                                    : tr_plugin("No 3D panorama was exported:");
        // At most ten failures are shown, which keeps the box readable: of 25 the first ten
        // appear, and of three all three.
        text += QLatin1Char('\n') + failures.mid(0, 10).join(QLatin1Char('\n'));
        QMessageBox::warning(QApplication::activeWindow(), context.title, text, QMessageBox::Ok);
        return;
    }
    QMessageBox box(QMessageBox::Information, context.title,
        tr_plugin("All selected cameras successfully exported to\n%1").arg(context.destination), QMessageBox::NoButton,
        QApplication::activeWindow());
    box.addButton(tr_plugin("Ok"), QMessageBox::AcceptRole);
    QPushButton* open = box.addButton(tr_plugin("Open folder"), QMessageBox::ActionRole);
    box.exec();
    // Compared by pointer after the box has closed, so pressing Ok or closing the box opens
    // nothing.
    if (box.clickedButton() == open)
        QDesktopServices::openUrl(QUrl(QStringLiteral("file:///") + context.destination));
}

} // namespace zk::ambrel

ambrel_survey_export_command::ambrel_survey_export_command(const zk::ActionInfo& info, int target, QString title)
    : zk::Command_OnlyOne<AmbrelSurveyItem>(info)
    , m_target(target)
    , m_title(std::move(title))
{
}

// The checks run from cheap to costly: no survey ends the command silently, no cameras ends it
// with a warning, and only then does the dialog ask for settings. The accepted dialog is read
// while it is still alive, inside the same body.
void ambrel_survey_export_command::run()
{
    guarded(m_title, [this] {
        AmbrelSurveyItem* survey = zk::ambrel::selected_survey_item(workspaceManager());
        if (!survey || warn_without_cameras(survey, m_title))
            return;
        zk::gui::ambrel_export_survey_dialog dialog(survey, m_target, main_window());
        if (dialog.exec() != QDialog::Accepted)
            return;
        run_survey_export(survey, dialog, m_target, m_title);
    });
}

// One dialog serves two routes. Panoramas only goes through export_panoramas; anything else is a
// normal survey export, which does not use the picked clouds. The warning about missing cameras
// carries the command's own title, while results and exceptions carry the title set here.
void ambrel_export_for_cintoo_command::run()
{
    const QString resultTitle = tr_plugin("Export to Cintoo Cloud");
    guarded(resultTitle, [&] {
        zk::WorkspaceManager* manager = workspaceManager();
        AmbrelSurveyItem* survey = zk::ambrel::selected_survey_item(manager);
        if (!survey || warn_without_cameras(survey, m_title))
            return;
        const auto models = pick_models(manager);
        if (!models)
            return;
        // The 4 is this service's target, the same number as its place in kExportActions, and the
        // survey export below must get the same one.
        zk::gui::ambrel_export_survey_dialog dialog(survey, 4, main_window());
        if (dialog.exec() != QDialog::Accepted)
            return;
        if (!dialog.panoramas_only()) {
            run_survey_export(survey, dialog, 4, resultTitle);
            return;
        }
        // This route is taken for panoramas only, so neither the clouds nor the project are
        // touched.
        zk::io::ambrel_cameras_exporter::options options = panorama_options(dialog);
        options.export_cloud = false;
        options.add_to_project = false;
        HostMainWindow* window = main_window();
        zk::ambrel::export_panoramas(survey, dialog.export_directory(), dialog.image_sources(),
            dialog.streaming_sampling_step(), *models, dialog.export_format(), options,
            window ? window->cameraManager() : nullptr, resultTitle);
    });
}

ambrel_panorama_export_command::ambrel_panorama_export_command(const zk::ActionInfo& info, int dialog_target, QString title)
    : zk::Command_OnlyOne<AmbrelSurveyItem>(info)
    , m_dialogTarget(dialog_target)
    , m_title(std::move(title))
{
}

// Serves two kinds of dialog, chosen by the sign of m_dialogTarget. There is no camera check up
// front: a survey without cameras is reported by the finish handler, through the exporter's
// no_camera status.
void ambrel_panorama_export_command::run()
{
    guarded(m_title, [this] {
        zk::WorkspaceManager* manager = workspaceManager();
        AmbrelSurveyItem* survey = zk::ambrel::selected_survey_item(manager);
        if (!survey)
            return;
        const auto models = pick_models(manager);
        if (!models)
            return;
        HostMainWindow* window = main_window();
        // Without a window this is null; export_panoramas then saves no draw options, and
        // restore_view has nothing to put back.
        zk::graphics::camera_manager* camera = window ? window->cameraManager() : nullptr;
        // A negative target means the panorama dialog, which is the one that lets the user ask for
        // the cloud and for adding the scans to the project.
        if (m_dialogTarget < 0) {
            zk::gui::ambrel_export_virtual_scans_dialog dialog(survey, window);
            if (dialog.exec() != QDialog::Accepted)
                return;
            zk::io::ambrel_cameras_exporter::options options = panorama_options(dialog);
            options.export_cloud = dialog.export_3d_cloud();
            options.add_to_project = dialog.add_scans_to_project();
            zk::ambrel::export_panoramas(survey, dialog.export_directory(), dialog.image_sources(),
                dialog.streaming_sampling_step(), *models, dialog.export_format(), options, camera, m_title);
            return;
        }
        zk::gui::ambrel_export_survey_dialog dialog(survey, m_dialogTarget, window);
        if (dialog.exec() != QDialog::Accepted)
            return;
        // In a survey dialog the clouds go along unless the user asked for panoramas only, so the
        // flag is the opposite of that choice. The dialog offers no addition to the project here,
        // and it is switched off.
        zk::io::ambrel_cameras_exporter::options options = panorama_options(dialog);
        options.export_cloud = !dialog.panoramas_only();
        options.add_to_project = false;
        // FARO WebShare reads E57 only.
        const int format = m_dialogTarget == 6 ? 0 : dialog.export_format();
        zk::ambrel::export_panoramas(survey, dialog.export_directory(), dialog.image_sources(),
            dialog.streaming_sampling_step(), *models, format, options, camera, m_title);
    });
}
