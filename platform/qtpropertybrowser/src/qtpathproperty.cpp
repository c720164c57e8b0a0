/*
 * Stores URL values per property and keeps the widgets that show them in step. A file picked in a
 * widget goes by signal to the factory, which finds the property by the sender and sets the value
 * in the manager; the manager's signal then updates the other widgets of that property. The
 * equality checks in the manager and the factory end this round trip. An editor stays registered
 * from createEditor() until it is destroyed.
 */
#include "qtpathproperty.h"

#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QSignalBlocker>
#include <QSpacerItem>
#include <QToolButton>

QtPathPropertyManager::QtPathPropertyManager(QObject* parent)
    : QtAbstractPropertyManager(parent)
{ }

QtPathPropertyManager::~QtPathPropertyManager()
{
    // Has to happen here: in the base destructor m_values is already gone and
    // uninitializeProperty() would resolve to the base version.
    clear();
}

QUrl QtPathPropertyManager::value(const QtProperty* property) const
{
    return m_values.value(property);
}

void QtPathPropertyManager::setValue(QtProperty* property, const QUrl& value)
{
    // Looks the property up without inserting it, so a property of another manager is ignored. An
    // equal value sends no signal.
    const auto found = m_values.find(property);
    if (found == m_values.end() || found.value() == value) {
        return;
    }
    // Stored before the signals, so a receiver that calls value() already gets the new URL.
    found.value() = value;
    Q_EMIT propertyChanged(property);
    Q_EMIT valueChanged(property, value);
}

QString QtPathPropertyManager::valueText(const QtProperty* property) const
{
    return m_values.value(property).toString();
}

void QtPathPropertyManager::initializeProperty(QtProperty* property)
{
    // This entry is what makes the property managed: setValue() refuses a property without one.
    m_values[property] = QUrl();
}

void QtPathPropertyManager::uninitializeProperty(QtProperty* property)
{
    m_values.remove(property);
}

QtPathEditWidget::QtPathEditWidget(QWidget* parent)
    : QWidget(parent)
    , m_label(new QLabel(this))
    , m_button(new QToolButton(this))
{
    auto* layout = new QHBoxLayout(this);
    layout->setSpacing(0);
    // Puts 4 pixels before the text: on the left when reading left to right, on the right
    // otherwise. The direction is read once, at construction.
    if (layoutDirection() == Qt::LeftToRight) {
        layout->setContentsMargins(4, 0, 0, 0);
    } else {
        layout->setContentsMargins(0, 0, 4, 0);
    }
    layout->addWidget(m_label);
    // Takes up the spare width, which pushes the button to the far edge.
    layout->addItem(new QSpacerItem(0, 0, QSizePolicy::Expanding, QSizePolicy::Ignored));
    m_button->setText(tr("..."));
    m_button->setFixedWidth(20);
    // The ignored vertical policy keeps the button's size hint from making a tree row taller.
    m_button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Ignored);
    layout->addWidget(m_button);
    // Focus given to the editor lands on the button, so the keyboard can open the dialog.
    setFocusProxy(m_button);
    setFocusPolicy(m_button->focusPolicy());
    connect(m_button, &QToolButton::clicked, this, &QtPathEditWidget::buttonClicked);
}

QUrl QtPathEditWidget::value() const
{
    // The label text is the only copy of the value, so it is parsed back from there.
    return QUrl(m_label->text(), QUrl::TolerantMode);
}

void QtPathEditWidget::setValue(const QUrl& value)
{
    m_label->setText(value.toString());
}

void QtPathEditWidget::buttonClicked()
{
    const QString path = QFileDialog::getOpenFileName(this, tr("Load mask"), QString(), tr("All files (*.*)"));
    // Cancelling the dialog gives an empty string; the label stays as it was and no signal is
    // sent.
    if (path.isEmpty()) {
        return;
    }
    const QUrl url(path, QUrl::TolerantMode);
    m_label->setText(url.toString());
    Q_EMIT valueChanged(url);
}

QtPathEditFactory::QtPathEditFactory(QObject* parent)
    : QtAbstractEditorFactory<QtPathPropertyManager>(parent)
{ }

QtPathEditFactory::~QtPathEditFactory()
{
    const auto editors = m_properties.keys();
    for (QtPathEditWidget* editor : editors) {
        // Disconnected first, so that the deletion does not call slotEditorDestroyed() back and
        // change the maps during the loop.
        disconnect(editor, nullptr, this, nullptr);
        delete editor;
    }
}

void QtPathEditFactory::connectPropertyManager(QtPathPropertyManager* manager)
{
    // These signatures are matched at run time, so a renamed slot would still compile.
    // disconnectPropertyManager() must name the same pair.
    connect(manager, SIGNAL(valueChanged(QtProperty*, const QUrl&)), this,
        SLOT(slotPropertyChanged(QtProperty*, const QUrl&)));
}

void QtPathEditFactory::disconnectPropertyManager(QtPathPropertyManager* manager)
{
    disconnect(manager, SIGNAL(valueChanged(QtProperty*, const QUrl&)), this,
        SLOT(slotPropertyChanged(QtProperty*, const QUrl&)));
}

QWidget* QtPathEditFactory::createEditor(QtPathPropertyManager* manager, QtProperty* property, QWidget* parent)
{
    auto* editor = new QtPathEditWidget(parent);
    m_editors[property].append(editor);
    m_properties[editor] = property;
    m_editorOfObject[editor] = editor;
    editor->setValue(manager->value(property));
    connect(editor, SIGNAL(valueChanged(const QUrl&)), this, SLOT(slotSetValue(const QUrl&)));
    // Cleans the maps up when someone else deletes the editor, as the tree does when it removes a
    // row.
    connect(editor, SIGNAL(destroyed(QObject*)), this, SLOT(slotEditorDestroyed(QObject*)));
    return editor;
}

void QtPathEditFactory::slotPropertyChanged(QtProperty* property, const QUrl& value)
{
    for (QtPathEditWidget* editor : m_editors.value(property)) {
        // The editor in which the file was picked usually shows the value already and is skipped.
        if (editor->value() != value) {
            // Keeps the editor silent during the update, so a change from the manager cannot come
            // back as an edit.
            const QSignalBlocker block(editor);
            editor->setValue(value);
        }
    }
}

void QtPathEditFactory::slotSetValue(const QUrl& value)
{
    // An unknown sender gives a null editor, and that gives a null property, so the call ends
    // below.
    QtProperty* property = m_properties.value(m_editorOfObject.value(sender()));
    if (!property) {
        return;
    }
    // Null once the manager has been removed from this factory; the edit is then not stored.
    if (QtPathPropertyManager* manager = propertyManager(property)) {
        manager->setValue(property, value);
    }
}

void QtPathEditFactory::slotEditorDestroyed(QObject* object)
{
    QtPathEditWidget* editor = m_editorOfObject.take(object);
    const auto found = m_properties.find(editor);
    if (found == m_properties.end()) {
        return;
    }
    // With two editors on a property, the first to go leaves a list of one; the second empties it
    // and the key is removed too. The map entry is erased last because found still supplies the
    // property.
    QList<QtPathEditWidget*>& list = m_editors[found.value()];
    list.removeAll(editor);
    if (list.isEmpty()) {
        m_editors.remove(found.value());
    }
    m_properties.erase(found);
}
