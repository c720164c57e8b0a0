/*
 * Runs the colouring command for one survey: it inspects the survey's clouds to learn which
 * methods and cameras are available, asks the user for options, then lets an AmbrelSurveyColorizer
 * work on a second thread. run() does the checks and the dialogs, while colorize() owns what lives
 * for one pass: the colouriser, the signal relay, the lock on the tree and the worker. The calling
 * thread must keep processing events until the worker ends, because the colouriser saves a cloud
 * by a blocking call back into this thread. Exceptions of the pass are caught in colorize(), which
 * closes the progress dialog before reporting them.
 */
#include "AmbrelColorizeSurveyAction.h"

#include "AmbrelSurveyColorizer.h"
#include "ColorizationFallbackDialog.h"

#include "W5Widgets.h"

#include <W5MainWindow/Commands.h>
#include <W5MainWindow/Controller.h>

#include <W5Db/Items.h>
#include <W5Db/ProjectSelectionModel.h>
#include <W5Db/WorkspaceManager.h>

#include <W5Core/AmbrelTrajectory.h>
#include <W5Core/Camera.h>
#include <W5Core/Exceptions.h>
#include <W5Core/LayerNames.h>
#include <W5Core/ParallelFor.h>
#include <W5Core/PointCloud.h>
#include <W5Core/ReasonSentence.h>
#include <W5Core/ThreadSafeMsgBox.h>

#include <zk_utils/log_source.hpp>
#include <zk_utils/release_assert.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QThread>
#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QProgressDialog>

#include <algorithm>
#include <functional>
#include <memory>
#include <new>

#define COLORIZE_COMMAND_LOG(level, ...)                                                                     \
    ZK_LOG_FROM(::zk::utils::logging::source_from(__FILE__, "Plugins/AmbrelPlugin/"), level, __VA_ARGS__)
#define COLORIZE_COMMAND_USER_LOG(level, ...)                                                                \
    ZK_LOG_FROM_FOR_USER(::zk::utils::logging::source_from(__FILE__, "Plugins/AmbrelPlugin/"), level, __VA_ARGS__)

namespace {

using zk::utils::logging::log_level;

// Reports an exception of the colouring steps: logged twice and, in a GUI run, shown in a box.
void report_colorize_failure(const QString& text, bool warning)
{
    COLORIZE_COMMAND_USER_LOG(warning ? log_level::warning : log_level::error, "{}", text.toStdString());
    // Widgets need a QApplication. With a plain QCoreApplication, or with none, the log stays the
    // only output.
    if (!QCoreApplication::instance() || !QCoreApplication::instance()->inherits("QApplication"))
        return;
    const QString title = QCoreApplication::translate("ExceptionHandling", warning ? "Warning" : "Error");
    if (warning)
        ThreadSafeMsgBox::warning(nullptr, title, text);
    else
        ThreadSafeMsgBox::critical(nullptr, title, text);
}

// While the worker reads them, the survey and everything below it refuse the GUI's edits and deletes;
// their previous lock states come back afterwards.
class survey_lock
{
public:
    // The states are recorded and set in the constructor and given back in the destructor, so an
    // exception that leaves the scope unlocks the tree as well.
    explicit survey_lock(TreeItem* root) { lock(root); }
    ~survey_lock()
    {
        // An item deleted in the meantime has turned its QPointer null and is passed over. An item
        // that was locked before goes back to locked.
        for (const auto& [item, was] : m_states)
            if (item)
                item->setLockState(was);
    }

private:
    void lock(TreeItem* item)
    {
        if (!item)
            return;
        // The old state has to be stored before setLockState(true), otherwise the destructor would
        // restore true everywhere.
        m_states.emplace_back(QPointer<TreeItem>(item), item->isLocked());
        item->setLockState(true);
        for (TreeItem* child : item->childItems())
            lock(child);
    }
    std::vector<std::pair<QPointer<TreeItem>, bool>> m_states;
};

} // namespace

AmbrelColorizeSurveyAction::AmbrelColorizeSurveyAction(const zk::ActionInfo& info, QObject* parent)
    : zk::Command_OnlyOne<AmbrelSurveyItem>(info, parent)
{ }

AmbrelColorizeSurveyAction::~AmbrelColorizeSurveyAction() = default;

QProgressDialog* AmbrelColorizeSurveyAction::progressDialog() const
{
    return m_progress.data();
}

void AmbrelColorizeSurveyAction::run()
{
    zk::WorkspaceManager* manager = workspaceManager();
    AmbrelSurveyItem* survey = nullptr;
    if (manager)
        for (TreeItem* item : manager->projectSelectionModel()->selectedItems())
            if ((survey = qobject_cast<AmbrelSurveyItem*>(item)))
                break;
    // Everything below dereferences survey, so a call without a selected survey breaks a
    // precondition and is not a case to report to the user.
    ZK_RELEASE_ASSERT(survey != nullptr, zk::utils::assertion_kind::precondition);

    // These sizes are what the dialog receives for a camera kind that was not found; false says
    // that the kind is absent. The first image found replaces the flag and the sizes together.
    ColorizationFallbackDialog::CameraImageInfo singleshot { false, 8192, 4096 };
    ColorizationFallbackDialog::CameraImageInfo streaming { false, 3840, 1920 };
    bool timestamps = false;
    bool inclination = false;
    // Without a controller commands stays null. Each cloud is then skipped in the loop, and the
    // command ends with the box about unsuitable layers.
    ProjectCommands* commands = Lum3Controller::instance() ? Lum3Controller::instance()->projectCommands() : nullptr;
    for (UnstructuredPointCloudItem* cloud : survey->clouds()) {
        AmbrelTrajectoryItem* trajectory = survey->trajectoryFlythrough(cloud);
        if (!trajectory) {
            COLORIZE_COMMAND_LOG(log_level::warning, "Skipped colorization for cloud {} without trajectory.",
                cloud->name().toStdString());
            continue;
        }
        if (!commands || !commands->doesTrajectoryExist(trajectory, true)) {
            COLORIZE_COMMAND_LOG(log_level::warning, "Skipped colorization for cloud {} without a valid trajectory file.",
                cloud->name().toStdString());
            continue;
        }
        // One image per kind is enough. Once a streaming frame is known, a further streaming
        // trajectory falls through to the second branch and may still supply the single-shot size.
        if (!streaming.present && trajectory->hasStreamingCamera()) {
            const std::unique_ptr<SphereCamera> frame(
                trajectory->getAmbrelTrajectory()->createStreamingCameraFrame(0.0));
            if (frame) {
                const QImage image = frame->getImage().getImage();
                streaming = { true, image.width(), image.height() };
            }
        } else if (!singleshot.present && !trajectory->blueprintCameras().isEmpty()) {
            if (SphereCamera* camera = trajectory->blueprintCameras().front()->getTypedCamera()) {
                W5Image picture = camera->getImage();
                picture.open();
                singleshot = { true, picture.getImage().width(), picture.getImage().height() };
            }
        }
        // The flags collect over the clouds that passed the checks above: one cloud with the layer
        // is enough to offer the method. The colouriser tests each cloud again and skips those
        // without the layer.
        const QStringList names = cloud->getUpc() ? cloud->getUpc()->getColorNames() : QStringList();
        timestamps = timestamps || names.contains(layername::ambrel::TIMESTAMPS);
        inclination = inclination || names.contains(layername::INCLINATION);
    }
    if (!timestamps && !inclination) {
        COLORIZE_COMMAND_LOG(log_level::warning, "No suitable cloud layers found in the Ambrel survey.");
        QMessageBox::critical(nullptr, QStringLiteral("Error"),
            QStringLiteral("Impossible to colorize Ambrel survey, no suitable cloud layers found. Dialog will close."));
        return;
    }
    if (!singleshot.present && !streaming.present) {
        COLORIZE_COMMAND_LOG(log_level::warning, "No cameras found in the Ambrel survey.");
        QMessageBox::critical(
            nullptr, QStringLiteral("Error"), QStringLiteral("No cameras found in the Ambrel survey. Dialog will close."));
        return;
    }

    ColorizationFallbackDialog options(survey, singleshot, streaming, timestamps, inclination);
    if (options.exec() != QDialog::Accepted)
        return;
    // Created on the first accepted run and reused later. If the parent window takes the dialog
    // with it, the QPointer turns null and the next run builds a new one.
    if (!m_progress) {
        m_progress = new QProgressDialog(QApplication::activeWindow());
        m_progress->setWindowTitle(QCoreApplication::applicationName());
        m_progress->setRange(0, 100);
        // The worker reads the survey: nothing else of the program is used until it ends.
        m_progress->setWindowModality(Qt::ApplicationModal);
        // The colouriser reports 100 at the end of each cloud it saves. With auto reset and auto
        // close the dialog would vanish there, although further clouds may follow.
        m_progress->setAutoClose(false);
        m_progress->setAutoReset(false);
        m_progress->hide();
    }
    colorize(survey, options);
}

void AmbrelColorizeSurveyAction::closeProgress()
{
    if (!m_progress)
        return;
    m_progress->hide();
    // Stops the dialog's timer too, which would show it again later.
    m_progress->reset();
}

// The dialog's choices go into the colouriser's constructor by value, before the worker starts, so
// the worker never touches the options widgets.
void AmbrelColorizeSurveyAction::colorize(AmbrelSurveyItem* survey, ColorizationFallbackDialog& options)
{
    const QString where = QStringLiteral("AmbrelColorizeSurveyAction error");
    try {
        // Unsaved edits of a cloud to colour are saved or given up by the user first: the colours are
        // computed from the cloud's file.
        const QList<QVariant> fallbacks = options.fallbackSources();
        const QList<UnstructuredPointCloudItem*> clouds = survey->clouds();
        bool yesToAll = false;
        // The value 1 marks a cloud to leave out, the same test as in
        // AmbrelSurveyColorizer::run(), so nothing is asked about its edits. The two lists are
        // matched by position and the shorter one ends the loop.
        for (int i = 0; i < clouds.size() && i < fallbacks.size(); ++i)
            if (fallbacks[i] != QVariant(1) && clouds[i]->getUpc() && clouds[i]->getUpc()->isModified())
                W5Widgets::askToSaveIfModified_unload(clouds[i], text(), yesToAll);

        // isProximityMethod() becomes the colouriser's method number: false gives 0, colouring by
        // timestamps, and true gives 1, colouring by proximity. The object has to be built on this
        // thread because its constructor reads the tree.
        AmbrelSurveyColorizer colorizer(survey, fallbacks, options.isProximityMethod(), options.selectSharpestFrames(),
            options.cameraSamplingStep(), options.singleshotMask(), options.streamingMask(), options.useSingleshotMask(),
            options.useStreamingMask(), static_cast<std::uint64_t>(options.searchDepth()), options.colorLayerName(),
            options.filterOcclusions(), options.voxelSize(), options.voxelTolerance());
        QProgressDialog* progress = m_progress.data();
        // The worker's steps reach the dialog through an object of this run: the steps still queued
        // when the worker ends go with it, and none shows the dialog again after the run (a late
        // value sets the dialog's own timer that shows it).
        auto relay = std::make_unique<QObject>();
        // The signals come from worker threads while relay belongs to this one, so Qt queues the
        // calls and the lambdas touch the dialog on its own thread.
        connect(&colorizer, &AmbrelSurveyColorizer::progress, relay.get(), [progress](int value) { progress->setValue(value); });
        connect(&colorizer, &AmbrelSurveyColorizer::message, relay.get(),
            [progress](const QString& text) { progress->setLabelText(text); });
        // cancel() runs on this thread, out of the event handling below, and merely sets an atomic
        // flag. The worker stops at its next check of that flag.
        const auto cancelConnection = connect(progress, &QProgressDialog::canceled, &colorizer, &AmbrelSurveyColorizer::cancel);
        // The window takes the width of its widest step at once: a Cancel button that moves as the
        // steps change would take the user's click on nothing.
        int width = 0;
        for (const QString& step : colorizer.progressMessages()) {
            progress->setLabelText(step);
            width = std::max(width, progress->sizeHint().width());
        }
        progress->setLabelText(QString());
        // A long cloud name must not push the window off the screen: with 1920 pixels available
        // the width is capped at 1536.
        if (const QScreen* screen = QGuiApplication::primaryScreen())
            width = std::min(width, screen->availableGeometry().width() * 4 / 5);
        progress->setMinimumWidth(width);
        progress->resize(width, progress->sizeHint().height());
        progress->setValue(0);
        progress->show();
        {
            // The lock is declared ahead of the worker, so even during unwinding the thread object
            // is destroyed first and the tree is released last.
            survey_lock lock(survey);
            std::function<void()> body = [&colorizer] { colorizer.run(); };
            auto worker = std::make_unique<w5std::Private::SpawnerThread<std::function<void()>>>(body);
            worker->start(QThread::InheritPriority);
            // The worker hands its changes of the tree to this thread and waits for them: this thread
            // keeps handling its events, whichever thread it is.
            while (!worker->wait(50))
                QCoreApplication::processEvents(QEventLoop::AllEvents);
            worker.reset();
        }
        relay.reset();
        disconnect(cancelConnection);
        closeProgress();
        // A cancel ends silently: the clouds finished before it keep their new layers.
    } catch (const W5::ProcessCancelException&) {
        // When a handler runs, unwinding has already destroyed the relay and restored the lock
        // states. What remains is the dialog, which outlives the pass as a member of the command.
        closeProgress();
        report_colorize_failure(
            QCoreApplication::translate("ExceptionHandling", "%1: The operation was canceled by the user.").arg(where), true);
    } catch (const std::bad_alloc&) {
        // bad_alloc derives from std::exception, so its handler has to stand before that one to
        // give its own text.
        closeProgress();
        report_colorize_failure(
            QCoreApplication::translate("ExceptionHandling", "%1: Insufficient RAM memory to complete the operation.")
                .arg(where),
            false);
    } catch (const std::exception& e) {
        closeProgress();
        report_colorize_failure(W5::reasonSentence(where, QString::fromUtf8(e.what())), false);
    } catch (const QString& text) {
        // A thrown QString is no std::exception; without this handler it would reach the last one
        // and its text would be lost.
        closeProgress();
        report_colorize_failure(W5::reasonSentence(where, text), false);
    } catch (...) {
        closeProgress();
        report_colorize_failure(
            QCoreApplication::translate("ExceptionHandling", "%1: an unknown error has occurred.").arg(where), false);
    }
}
