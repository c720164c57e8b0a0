/*
 * Checks the shared style hub, which puts a font size rule in front of a named style sheet and
 * installs the result on the application, and then the widgets whose look comes from those sheets.
 * A custom_style.css beside the program takes the place of whichever sheet was asked for. The hub
 * and the application sheet outlive each test, so the tests that change them put them back through
 * StyleReset. The last test covers a spin box that reports a typed value only once editing ends.
 */
#include "GUIStyleHub.h"
#include "W5DoubleSpinBox.h"
#include "W5StyledWidgets.h"

#include "log_capture.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include "qt_printers.h"

#include <gtest/gtest.h>

namespace {

QString resource_text(const QString& path)
{
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    return QString::fromUtf8(file.readAll());
}

// A "custom_style.css" beside the test program for the lifetime of the object.
struct CustomStyleFile
{
    QString path = QCoreApplication::applicationDirPath() + QStringLiteral("/custom_style.css");
    explicit CustomStyleFile(const QByteArray& text)
    {
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }
    ~CustomStyleFile() { QFile::remove(path); }
};

// Declared first in a test, so it is destroyed last: a custom style file or folder made after it
// is already removed when the default style is set again, and cannot get in the way.
struct StyleReset
{
    ~StyleReset()
    {
        GUIStyleHub::instance().setStyleAndFontSize(QStringLiteral("QuorvexLight_p"), 9);
        // Comes second, since the call above installs a sheet itself.
        qApp->setStyleSheet(QString());
    }
};

} // namespace

TEST(GUIStyleHub, InstallsNamedSheetsWithTheFontSizeInFront)
{
    StyleReset reset;
    GUIStyleHub& hub = GUIStyleHub::instance();
    EXPECT_EQ(hub.styleNames(),
        (QStringList { "Bright", "Coffee", "Dark", "QuorvexLight", "QuorvexLight_p", "Trivane", "VelquinDark",
            "VelquinLight" }));
    EXPECT_EQ(hub.fontSizeToSSheet(), QStringLiteral("QWidget\n{\nfont-size: 9pt;\n}\n"));

    QSignalSpy changed(&hub, &GUIStyleHub::currentStyleChanged);
    hub.setCurrentStyle("Dark");
    EXPECT_EQ(hub.currentStyle(), QStringLiteral("Dark"));
    EXPECT_EQ(qApp->styleSheet(), hub.fontSizeToSSheet() + resource_text(":/stylesheets/DarkStyle.css"));

    hub.setCurrentStyle("QuorvexLight");
    const QString light = qApp->styleSheet();
    EXPECT_EQ(hub.currentStyle(), QStringLiteral("QuorvexLight"));
    hub.setCurrentStyle("QuorvexLight_p");
    EXPECT_EQ(hub.currentStyle(), QStringLiteral("QuorvexLight_p"));
    // Two names can lead to the same sheet; the hub still remembers which one was asked for.
    EXPECT_EQ(qApp->styleSheet(), light);

    hub.setCurrentStyle("NoSuchStyle");
    EXPECT_EQ(hub.currentStyle(), QStringLiteral("QuorvexLight_p"));
    EXPECT_EQ(qApp->styleSheet(), light);
    // Dark, QuorvexLight, QuorvexLight_p and the unknown name each sent one signal, so a signal
    // does not mean that the current name changed.
    EXPECT_EQ(changed.count(), 4);

    // A size change reinstalls the current style at once, without another setCurrentStyle().
    hub.setFontSize(12);
    EXPECT_EQ(qApp->styleSheet(),
        QStringLiteral("QWidget\n{\nfont-size: 12pt;\n}\n")
            + resource_text(":/stylesheets/QuorvexLight_p.css"));
    hub.setStyleAndFontSize("Trivane", 11);
    EXPECT_TRUE(qApp->styleSheet().startsWith("QWidget\n{\nfont-size: 11pt;\n}\n"));
    EXPECT_TRUE(qApp->styleSheet().contains("#356382"));
}

TEST(GUIStyleHub, CustomStyleFileOverridesEveryName)
{
    StyleReset reset;
    GUIStyleHub& hub = GUIStyleHub::instance();
    hub.setCurrentStyle("Coffee");
    CustomStyleFile custom("W5DangerLabel { color: green; }\n");
    QSignalSpy changed(&hub, &GUIStyleHub::currentStyleChanged);
    for (const char* name : { "Dark", "Bright", "Unknown" }) {
        hub.setCurrentStyle(name);
        EXPECT_EQ(qApp->styleSheet(), hub.fontSizeToSSheet() + "W5DangerLabel { color: green; }\n") << name;
        // The name asked for is not taken over while the custom file is in force, though the
        // signal is sent each time.
        EXPECT_EQ(hub.currentStyle(), QStringLiteral("Coffee"));
    }
    EXPECT_EQ(changed.count(), 3);
}

TEST(GUIStyleHub, UnreadableSheetKeepsTheLookAndLogs)
{
    StyleReset reset;
    GUIStyleHub& hub = GUIStyleHub::instance();
    hub.setCurrentStyle("Dark");
    const QString before = qApp->styleSheet();
    // A folder of that name exists but cannot be read as a file.
    const QString path = QCoreApplication::applicationDirPath() + QStringLiteral("/custom_style.css");
    ASSERT_TRUE(QDir().mkdir(path));
    struct Remove
    {
        QString path;
        ~Remove() { QDir().rmdir(path); }
    } remove { path };
    zkw_test::log_capture log;
    hub.setCurrentStyle("Bright");
    EXPECT_EQ(qApp->styleSheet(), before);
    const std::string text = QStringLiteral("Cannot open stylesheet file \"%1\".").arg(path).toStdString();
    EXPECT_TRUE(log.contains(zk::utils::logging::log_level::error, text));
    // The same text is expected at two levels, so both the error log and the user error log carry
    // it.
    EXPECT_TRUE(log.contains(zk::utils::logging::log_level::user_error, text));
}

TEST(StyledWidgets, TakeTheirLookFromTheSheetByClassName)
{
    StyleReset reset;
    GUIStyleHub::instance().setCurrentStyle("QuorvexLight_p");
    QWidget host;
    // The id selector limits the colour to host, so the labels do not get it themselves and it can
    // show through the untinted one.
    host.setStyleSheet("QWidget#host { background-color: rgb(10, 20, 30); }");
    host.setObjectName("host");
    auto* layout = new QVBoxLayout(&host);
    auto* danger = new W5DangerLabel("Delete everything", &host);
    auto* bold = new W5BoldButton("Apply", &host);
    auto* title = new W5TitleLabel("Title", &host);
    auto* group = new W5GroupTitleLabel("Group", &host);
    auto* instructions = new W5InstructionsLabel("Pick two points", &host);
    auto* hidden = new W5InstructionsLabel("Pick two points", &host);
    // Set before the widget is first shown: a property selector is evaluated when the sheet is
    // applied, so a later change would need the widget to be polished again.
    hidden->setProperty("hiddenStyle", true);
    for (QWidget* w : std::initializer_list<QWidget*> { danger, bold, title, group, instructions, hidden }) {
        layout->addWidget(w);
    }
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));

    EXPECT_EQ(QString(danger->metaObject()->className()), QStringLiteral("W5DangerLabel"));
    EXPECT_EQ(danger->palette().color(QPalette::WindowText), QColor("red"));
    EXPECT_TRUE(bold->font().bold());
    EXPECT_TRUE(title->font().italic());
    EXPECT_EQ(title->font().pointSize(), 10);
    EXPECT_EQ(group->palette().color(QPalette::WindowText), QColor(64, 84, 211));

    // Both keep the border and padding; only the visible one is tinted.
    EXPECT_EQ(instructions->contentsRect().left(), 7);
    EXPECT_EQ(hidden->contentsRect().left(), 7);
    const QImage image = host.grab().toImage();
    // Three pixels in lies within the 7 pixels of border and padding, clear of the text.
    const QPoint inPadding(3, 3);
    EXPECT_EQ(image.pixelColor(instructions->geometry().topLeft() + inPadding), QColor(255, 255, 127));
    EXPECT_EQ(image.pixelColor(hidden->geometry().topLeft() + inPadding), QColor(10, 20, 30));
}

TEST(W5DoubleSpinBox, ReportsOnceEditingEnds)
{
    W5DoubleSpinBox box;
    EXPECT_EQ(box.correctionMode(), QAbstractSpinBox::CorrectToNearestValue);
    box.setRange(0, 10);
    box.setValue(5);
    box.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
    // Connected after setValue(5), so that change is not counted.
    QSignalSpy changed(&box, qOverload<double>(&QDoubleSpinBox::valueChanged));
    // Selects the old value so that typing replaces it instead of adding to it.
    box.selectAll();
    QTest::keyClicks(&box, "7.25");
    EXPECT_EQ(changed.count(), 0) << "no report per key stroke";
    QTest::keyClick(&box, Qt::Key_Return);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(box.value(), 7.25);
}
