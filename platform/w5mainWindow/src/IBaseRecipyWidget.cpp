/*
 * Default behaviour of a tool panel: it accepts no items, and closing runs the
 * recipyWindowClosing() hook while the panel is still visible, then hides it and emits
 * recipyHidden.
 */
#include <W5MainWindow/Recipe.h>

#include <W5Core/ThreadSafeMsgBox.h>

#include <QCoreApplication>

IBaseRecipyWidget::IBaseRecipyWidget(QWidget* parent)
    : QWidget(parent)
{ }

IBaseRecipyWidget::~IBaseRecipyWidget() = default;

bool IBaseRecipyWidget::itemAccepted()
{
    return false;
}

void IBaseRecipyWidget::recipyWindowClosing() { }

void IBaseRecipyWidget::closeRecipyWindow()
{
    recipyWindowClosing();
    hideMe();
}

void IBaseRecipyWidget::hideMe()
{
    hide();
    Q_EMIT recipyHidden();
}

void IBaseRecipyWidget::handleShapeAlreadyPresentInRecipy(const QString& what, bool& replace)
{
    const QString question = QCoreApplication::translate(
        "IBaseRecipyWidget", "A %1 is already present in this tool. Do you want to replace it?")
                                 .arg(what);
    // Any answer other than Yes, including dismissing the box, sets replace to false.
    replace = ThreadSafeMsgBox::warning(this, windowTitle(), question, QMessageBox::Yes | QMessageBox::No,
                  QMessageBox::No)
        == QMessageBox::Yes;
}
