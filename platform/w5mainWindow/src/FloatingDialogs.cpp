/*
 * Gives a floating dialog made without a parent the controller's active main window instead, or
 * none when no controller exists, and keeps it a non-modal tool window.
 */
#include <W5MainWindow/Controller.h>
#include <W5MainWindow/FloatingDialogs.h>

namespace {
QWidget* main_window_or(QWidget* parent)
{
    if (parent)
        return parent;
    const Lum3Controller* controller = Lum3Controller::instance();
    return controller ? controller->activeMainWindow() : nullptr;
}
} // namespace

IFloatingDialog::IFloatingDialog(QWidget* parent)
    : QDialog(main_window_or(parent), Qt::Tool)
{
    setModal(false);
}

IFloatingDialog::~IFloatingDialog() = default;

IFloatingDialogFactory::~IFloatingDialogFactory() = default;

IScanGeoreferencingDialogFactory::~IScanGeoreferencingDialogFactory() = default;
