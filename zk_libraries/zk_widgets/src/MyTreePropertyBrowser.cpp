/*
 * Copies a property list into browser properties, lets the user edit the copies, and writes them
 * back on request or on closing. EditProperties builds the copies and forceUpdate returns their
 * values. Cleanup destroys them, so forceUpdate has to come first if the edits are to survive.
 */
#include "MyTreePropertyBrowser.h"

#include "QIPropertyList.h"

#include <qtvariantproperty.h>

#include <QCloseEvent>
#include <QVBoxLayout>

MyTreePropertyBrowser::MyTreePropertyBrowser(QWidget* parent)
    : QWidget(parent)
    , m_browser(new QtTreePropertyBrowser(this))
{
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(6);
    layout->setContentsMargins(2, 2, 2, 2);
    layout->addWidget(m_browser);
}

MyTreePropertyBrowser::~MyTreePropertyBrowser()
{
    // Destruction alone does not write back; edits not yet passed on are dropped.
    Cleanup();
}

void MyTreePropertyBrowser::Cleanup()
{
    // The browser lets go of the properties first, since resetting the manager deletes them and
    // would leave the pointers in m_properties dangling.
    m_browser->clear();
    m_properties.clear();
    m_manager.reset();
    m_factory.reset();
    m_list = nullptr;
}

// Starting again discards edits that were not written back. A null list shows an empty browser and
// still returns true.
bool MyTreePropertyBrowser::EditProperties(QIPropertyList* list)
{
    Cleanup();
    m_list = list;
    m_manager = std::make_unique<QtVariantPropertyManager>();
    m_factory = std::make_unique<QtVariantEditorFactory>();
    for (int i = 0; list && i < list->size(); ++i) {
        QIProperty* source = list->at(i);
        // Types without an editor (unsigned) get no row and keep their values.
        QtVariantProperty* property = m_manager->addProperty(source->GetValue().userType(), source->GetName());
        if (!property) {
            continue;
        }
        // The range goes in before the value, because the manager holds a value within the range
        // it knows.
        property->setAttribute(QStringLiteral("minimum"), source->getMinValue());
        property->setAttribute(QStringLiteral("maximum"), source->getMaxValue());
        property->setAttribute(QStringLiteral("decimals"), source->GetDecimals());
        property->setToolTip(source->GetComment());
        property->setEnabled((source->GetAccess() & QIProperty::Writable) != 0);
        property->setValue(source->GetValue());
        m_properties.push_back({ property, source });
    }
    m_browser->setFactoryForManager(m_manager.get(), m_factory.get());
    for (const edited& e : m_properties) {
        m_browser->addProperty(e.property);
    }
    show();
    return true;
}

void MyTreePropertyBrowser::forceUpdate()
{
    if (!m_list) {
        return;
    }
    for (const edited& e : m_properties) {
        // Only entries that still exist, through their own type check (the manager kept the range).
        if (e.target) {
            e.target->SetValue(e.property->value());
        }
    }
}

void MyTreePropertyBrowser::closeEvent(QCloseEvent* event)
{
    // The values live in the manager, so they are written back before Cleanup destroys it; Done
    // follows when the list is up to date.
    forceUpdate();
    Cleanup();
    Q_EMIT Done();
    QWidget::closeEvent(event);
}
