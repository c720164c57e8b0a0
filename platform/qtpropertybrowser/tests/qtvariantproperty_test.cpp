/*
 * Drives the manager, the editor factory and the tree browser through their public calls. The
 * first test uses the manager alone and checks how values, attributes and signals interact for
 * integer, double, enumeration and URL properties. The other two put a browser and a factory on
 * top and check that editors follow their properties and what remains when either side goes away.
 */
#include <qtpathproperty.h>
#include <qtvariantproperty.h>

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QSignalSpy>
#include <QSpinBox>
#include <QUrl>

#include <gtest/gtest.h>

#include <memory>

TEST(QtVariantPropertyManager, KeepsValuesInsideTheirAttributes)
{
    QtVariantPropertyManager manager;
    EXPECT_EQ(manager.addProperty(QMetaType::QDate, QStringLiteral("date")), nullptr);
    EXPECT_EQ(manager.addProperty(QMetaType::UInt, QStringLiteral("unsigned")), nullptr);

    QtVariantProperty* count = manager.addProperty(QMetaType::Int, QStringLiteral("count"));
    ASSERT_NE(count, nullptr);
    QSignalSpy changes(&manager, &QtVariantPropertyManager::valueChanged);
    count->setAttribute(QStringLiteral("minimum"), 1);
    count->setAttribute(QStringLiteral("maximum"), 5);
    count->setAttribute(QStringLiteral("decimals"), 3);
    EXPECT_FALSE(count->attributeValue(QStringLiteral("decimals")).isValid()) << "integers have no decimals";
    EXPECT_EQ(count->value(), QVariant(1)) << "0 raised to the new minimum";
    count->setValue(9);
    EXPECT_EQ(count->value(), QVariant(5));
    count->setValue(5);
    ASSERT_TRUE(changes.isValid());
    // The two changes are 0 to 1 from the new minimum and 1 to 5 from setting 9; the second 5
    // equals the stored value.
    EXPECT_EQ(changes.count(), 2) << "an unchanged value is no change";
    EXPECT_EQ(changes.at(0).at(0).value<QtProperty*>(), count);

    QtVariantProperty* size = manager.addProperty(QMetaType::Double, QStringLiteral("size"));
    size->setAttribute(QStringLiteral("decimals"), 2);
    size->setValue(1.23456);
    EXPECT_DOUBLE_EQ(size->value().toDouble(), 1.23456) << "the manager does not round";
    EXPECT_EQ(size->valueText(), QLocale().toString(1.23, 'f', 2));

    QtVariantProperty* axis = manager.addProperty(QtVariantPropertyManager::enumTypeId(), QStringLiteral("axis"));
    axis->setAttribute(QStringLiteral("enumNames"), QStringList { "X", "Y", "Z" });
    // Without names the index was -1; the arrival of names moved it to the first.
    EXPECT_EQ(axis->value(), QVariant(0));
    axis->setValue(2);
    EXPECT_EQ(axis->valueText(), QStringLiteral("Z"));
    EXPECT_EQ(axis->valueType(), int(QMetaType::Int));
    // Enumerations fall back to the first name, whereas an integer would be held at its upper
    // limit.
    axis->setValue(7);
    EXPECT_EQ(axis->value(), QVariant(0));

    QtVariantProperty* path = manager.addProperty(QMetaType::QUrl, QStringLiteral("mask"));
    // The spy hears the whole manager, so the changes of size and axis are dropped before the URL
    // is counted.
    changes.clear();
    path->setValue(QUrl::fromLocalFile(QStringLiteral("/data/mask.png")));
    path->setValue(QUrl::fromLocalFile(QStringLiteral("/data/mask.png")));
    ASSERT_EQ(changes.count(), 1) << "the same URL twice changes once";
    EXPECT_EQ(changes.at(0).at(1).value<QVariant>().userType(), int(QMetaType::QUrl));
    // A string takes the converting branch of setValue(), unlike the QUrl objects above.
    path->setValue(QStringLiteral("file:///other.png"));
    EXPECT_EQ(path->value().toUrl(), QUrl(QStringLiteral("file:///other.png")));
    path->setValue(42);
    EXPECT_TRUE(path->value().toUrl().isEmpty()) << "what does not convert is an empty URL";
}

TEST(QtTreePropertyBrowser, ShowsEditorsThatFollowTheManager)
{
    // Destruction runs in reverse: the browser goes first, then the factory, then the manager they
    // refer to.
    QtVariantPropertyManager manager;
    QtVariantEditorFactory factory;
    QtTreePropertyBrowser browser;
    browser.setFactoryForManager(&manager, &factory);
    QtVariantProperty* count = manager.addProperty(QMetaType::Int, QStringLiteral("count"));
    count->setAttribute(QStringLiteral("maximum"), 10);
    count->setValue(4);
    QtVariantProperty* axis = manager.addProperty(QtVariantPropertyManager::enumTypeId(), QStringLiteral("axis"));
    axis->setAttribute(QStringLiteral("enumNames"), QStringList { "X", "Y" });
    axis->setEnabled(false);
    browser.addProperty(count);
    browser.addProperty(axis);

    auto* spin = qobject_cast<QSpinBox*>(browser.editor(count));
    ASSERT_NE(spin, nullptr);
    EXPECT_EQ(spin->value(), 4);
    EXPECT_EQ(spin->maximum(), 10);
    // setValue() on the widget emits valueChanged just as a user's edit does, so this checks the
    // way from editor to manager.
    spin->setValue(7);
    EXPECT_EQ(count->value(), QVariant(7));
    // The way back: valueChanged makes the factory show 2 with the widget's signals blocked.
    count->setValue(2);
    EXPECT_EQ(spin->value(), 2);
    auto* combo = qobject_cast<QComboBox*>(browser.editor(axis));
    ASSERT_NE(combo, nullptr);
    // createEditor() leaves the enabled state alone, so it is the browser that carries it over.
    EXPECT_FALSE(combo->isEnabled());
    EXPECT_EQ(combo->count(), 2);

    manager.clear();
    EXPECT_TRUE(browser.properties().isEmpty()) << "deleted properties leave the browser";
}

TEST(QtTreePropertyBrowser, PathEditorsFollowTheirPropertyUntilTheyAreGone)
{
    QtVariantPropertyManager manager;
    QtVariantEditorFactory factory;
    auto browser = std::make_unique<QtTreePropertyBrowser>();
    browser->setFactoryForManager(&manager, &factory);
    QtVariantProperty* mask = manager.addProperty(QMetaType::QUrl, QStringLiteral("mask"));
    const QUrl first = QUrl::fromLocalFile(QStringLiteral("/data/mask.png"));
    mask->setValue(first);
    browser->addProperty(mask);

    auto* editor = qobject_cast<QtPathEditWidget*>(browser->editor(mask));
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->value(), first);
    const QUrl second = QUrl::fromLocalFile(QStringLiteral("/data/other.png"));
    // The value passes to the inner path property, and the path factory's editor has to follow
    // from there.
    mask->setValue(second);
    EXPECT_EQ(editor->value(), second) << "the editor shows the property's new path";

    // The editor goes with its browser; the property lives on and takes new values without it.
    browser.reset();
    // Setting the value now would reach a deleted widget if the browser's editor were still
    // registered.
    mask->setValue(first);
    EXPECT_EQ(mask->value().toUrl(), first);

    // A browser made again edits the same property; clearing the manager takes the editor away.
    QtTreePropertyBrowser again;
    again.setFactoryForManager(&manager, &factory);
    again.addProperty(mask);
    auto* shown = qobject_cast<QtPathEditWidget*>(again.editor(mask));
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->value(), first);
    manager.clear();
    EXPECT_TRUE(again.properties().isEmpty());
}
