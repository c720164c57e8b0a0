/*
 * Checks how edited properties travel between a list, its editor widgets and back. The first test
 * opens a QIPropertyList in the browser, changes the widgets directly and expects the list to
 * change only when the browser closes, which also emits Done. The second leaves that browser out
 * and wires a variant manager, an editor factory and a tree browser together, to follow a path
 * from the file dialog to the property and from the property to the editor.
 */
#include "MyTreePropertyBrowser.h"

#include "QIPropertyList.h"

#include <qtpathproperty.h>
#include <qtvariantproperty.h>

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QToolButton>
#include <QTreeWidget>

#include "dialog_driver.h"
#include "qt_printers.h"

#include <gtest/gtest.h>

namespace {

// Searches by property name and returns the editor of the first match, or null when no property
// has that name. A null passes through qobject_cast unchanged, so callers can check after the
// cast.
QWidget* editor_named(MyTreePropertyBrowser& browser, const QString& name)
{
    for (QtProperty* p : browser.treeBrowser()->properties()) {
        if (p->propertyName() == name)
            return browser.treeBrowser()->editor(p);
    }
    return nullptr;
}

// One entry per case: an integer stored above its maximum, a double with more digits than its
// editor shows, an unsigned value, a bool, a string and an entry that can only be read. The flags
// value 3u makes an entry writable, as opposed to plain Readable.
void fill_edited_list(QIPropertyList& list)
{
    list.add(new QIProperty(QStringLiteral("Iterations"), 50, 0, 20, QStringLiteral("too many stored"), 3u));
    list.add(new QIProperty(QStringLiteral("Radius"), 0.123456, 0.0, 10.0, 3, QStringLiteral("metres"), 3u));
    list.add(new QIProperty(QStringLiteral("Budget"), 7u, 0u, 9u, QString(), 3u));
    list.add(new QIProperty(QStringLiteral("Smooth"), false, QString(), 3u));
    list.add(new QIProperty(QStringLiteral("Label"), QStringLiteral("old"), QString(), 3u));
    list.add(new QIProperty(QStringLiteral("Fixed"), 4, 0, 9, QString(), QIProperty::Readable));
}

} // namespace

TEST(MyTreePropertyBrowser, WritesEditedValuesBackOnlyOnClose)
{
    QIPropertyList list;
    fill_edited_list(list);
    MyTreePropertyBrowser browser;
    QSignalSpy done(&browser, &MyTreePropertyBrowser::Done);
    ASSERT_TRUE(browser.EditProperties(&list));
    EXPECT_TRUE(browser.isVisible());
    // Six entries were added; Budget, the unsigned one, gets no property.
    EXPECT_EQ(browser.treeBrowser()->properties().size(), 5) << "no editor for unsigned values";

    auto* iterations = qobject_cast<QSpinBox*>(editor_named(browser, QStringLiteral("Iterations")));
    auto* radius = qobject_cast<QDoubleSpinBox*>(editor_named(browser, QStringLiteral("Radius")));
    auto* smooth = qobject_cast<QCheckBox*>(editor_named(browser, QStringLiteral("Smooth")));
    auto* label = qobject_cast<QLineEdit*>(editor_named(browser, QStringLiteral("Label")));
    auto* fixed = editor_named(browser, QStringLiteral("Fixed"));
    ASSERT_TRUE(iterations && radius && smooth && label && fixed);
    EXPECT_EQ(iterations->value(), 20) << "shown clamped";
    EXPECT_EQ(iterations->maximum(), 20);
    EXPECT_EQ(radius->decimals(), 3);
    EXPECT_FALSE(fixed->isEnabled()) << "no write flag";
    // Item 1 is Radius, the second entry added.
    EXPECT_EQ(browser.treeBrowser()->treeWidget()->topLevelItem(1)->toolTip(0), QStringLiteral("metres"));

    smooth->setChecked(true);
    label->setText(QStringLiteral("new"));
    // QLineEdit::setText() does not emit editingFinished, so the test emits it as if the user had
    // left the field.
    Q_EMIT label->editingFinished();
    EXPECT_FALSE(list.GetValue(QStringLiteral("Smooth"))->GetValueBOOL()) << "nothing written before close";

    browser.close();
    EXPECT_EQ(done.count(), 1);
    EXPECT_EQ(list.GetValue(QStringLiteral("Iterations"))->GetValueINT(), 20) << "the clamped value is written";
    // The editor shows three decimals, 0.123, so writing its value back unasked would lose
    // 0.000456.
    EXPECT_DOUBLE_EQ(list.GetValue(QStringLiteral("Radius"))->GetValueDouble(), 0.123456) << "an untouched double is not rounded";
    EXPECT_EQ(list.GetValue(QStringLiteral("Budget"))->GetValueUINT(), 7u);
    EXPECT_TRUE(list.GetValue(QStringLiteral("Smooth"))->GetValueBOOL());
    EXPECT_EQ(list.GetValue(QStringLiteral("Label"))->GetValueString(), QStringLiteral("new"));
    EXPECT_EQ(list.GetValue(QStringLiteral("Fixed"))->GetValueINT(), 4);
    EXPECT_TRUE(browser.treeBrowser()->properties().isEmpty());

    // Write-back follows the entries, not their positions: an unsigned entry in between and an entry
    // removed from the list while editing do not shift the values.
    ASSERT_TRUE(browser.EditProperties(&list));
    // A disabled widget still takes a value set from code, which gives the entry a pending 8.
    qobject_cast<QSpinBox*>(editor_named(browser, QStringLiteral("Fixed")))->setValue(8);
    QIPropertyList other;
    other.add(new QIProperty(QStringLiteral("Fixed"), 1, 0, 9, QString(), 3u));
    // Swaps the contents for a new entry with the same name while the browser is open. Matching by
    // name would put the 8 into it; the expected 1 shows that the new entry is left alone.
    list = other;
    browser.forceUpdate();
    EXPECT_EQ(list.GetValue(QStringLiteral("Fixed"))->GetValueINT(), 1) << "the edited entry is gone";
    browser.close();
    EXPECT_EQ(done.count(), 2);
}

TEST(MyTreePropertyBrowser, PathPropertiesPickAFileWithTheButton)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("mask.png"));
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();

    // Locals are destroyed in reverse order, so the browser goes before the factory and the
    // manager it works with.
    QtVariantPropertyManager manager;
    QtVariantEditorFactory factory;
    QtTreePropertyBrowser browser;
    browser.setFactoryForManager(&manager, &factory);
    QtVariantProperty* mask = manager.addProperty(QMetaType::QUrl, QStringLiteral("Mask"));
    browser.addProperty(mask);
    browser.show();
    auto* editor = qobject_cast<QtPathEditWidget*>(browser.editor(mask));
    ASSERT_NE(editor, nullptr);
    QSignalSpy changes(&manager, &QtVariantPropertyManager::valueChanged);

    QString title;
    // Has to be in place before the click, since the click does not return until the file dialog
    // is answered.
    zkw_test::when_modal_shows<QFileDialog>([&title, file](QFileDialog* dialog) {
        title = dialog->windowTitle();
        zkw_test::type_into_file_dialog(dialog, file);
    });
    editor->findChild<QToolButton*>()->click();
    EXPECT_EQ(title, QStringLiteral("Load mask"));
    ASSERT_EQ(changes.count(), 1);
    // Argument 1 of valueChanged is itself a QVariant, so the spy holds one inside another. The
    // expected URL is parsed from the plain path, not built with QUrl::fromLocalFile().
    EXPECT_EQ(changes.at(0).at(1).value<QVariant>().toUrl(), QUrl(file, QUrl::TolerantMode));
    EXPECT_EQ(mask->value().toUrl(), QUrl(file, QUrl::TolerantMode));
    EXPECT_EQ(editor->findChild<QLabel*>()->text(), QUrl(file, QUrl::TolerantMode).toString());

    zkw_test::when_modal_shows<QFileDialog>([](QFileDialog* dialog) { dialog->reject(); });
    editor->findChild<QToolButton*>()->click();
    EXPECT_EQ(changes.count(), 1) << "a cancelled dialog changes nothing";
    EXPECT_EQ(mask->value().toUrl(), QUrl(file, QUrl::TolerantMode));

    // The manager's value reaches the editor without a signal back.
    mask->setValue(QUrl(QStringLiteral("file:///elsewhere.png")));
    EXPECT_EQ(editor->value(), QUrl(QStringLiteral("file:///elsewhere.png")));
    // One change from the file dialog and one from setValue(); an echo from the editor would make
    // it three.
    EXPECT_EQ(changes.count(), 2);
}
