/*
 * Covers a set of static helpers: scaling sizes to the screen, placing windows, storing pens and
 * colours as XML, reading matrices and vectors from text, and asking before a modified model is
 * unloaded. The scaling tests change a reference resolution shared by the whole program, so a
 * scope object restores it. The reading tests fill their outputs with marker values first, to show
 * what a refused input leaves behind. The unload tests save a real point cloud to a temporary
 * folder and load it again, since only the file shows whether the save took place.
 */
#include "W5Widgets.h"
#include "parse_pose_from_text.h"

#include "dialog_driver.h"

#include <W5Core/PointCloud.h>
#include <W5Db/Items.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include "qt_printers.h"

#include <gtest/gtest.h>

namespace {

// Scales of exactly 1.5 against the test screen.
struct ScaledReference
{
    // The reference is global state, so the destructor has to put the default back, or later tests
    // would scale by 1.5 too.
    ScaledReference() { W5Widgets::setOriginalScreenResoultion(reference()); }
    ~ScaledReference() { W5Widgets::restoreOriginalScreenResolutionToDefault(); }
    // Two thirds of the screen as reference gives a scale of 1.5: a 1920 x 1200 screen yields 1280
    // x 800. The division is exact only when the sides divide by three, which the test checks
    // before it uses this.
    static QSize reference()
    {
        W5Widgets::restoreOriginalScreenResolutionToDefault();
        return QSize(W5Widgets::screenWidth() * 2 / 3, W5Widgets::screenHeight() * 2 / 3);
    }
};

// Builds the text that getRegistrationTransform() reads: the matrix, the marker, then the offset.
QString registration_text(const QString& matrix, const QString& offset)
{
    return matrix + W5Widgets::REGISTRATION_TRANSFORM_CODE + offset;
}

// A valid matrix written row by row, so the translation 10, 20, 30 stands in the last column.
const QString sixteen = QStringLiteral("1 0 0 10\n0 1 0 20\n0 0 1 30\n0 0 0 1");

} // namespace

TEST(W5Widgets, ScalesAgainstTheReferenceResolution)
{
    W5Widgets::restoreOriginalScreenResolutionToDefault();
    EXPECT_EQ(W5Widgets::originalScreenResolution(), QSize(1920, 1200));
    if (W5Widgets::screenWidth() % 3 != 0 || W5Widgets::screenHeight() % 3 != 0) {
        GTEST_SKIP() << "needs a screen whose size divides by three (the test display is 1920 x 1200)";
    }
    // On a screen of the default reference size the scale is exactly 1, and values must come
    // through unchanged, negative ones included.
    if (W5Widgets::screenWidth() == 1920 && W5Widgets::screenHeight() == 1200) {
        EXPECT_EQ(W5Widgets::getHScale(), 1.0);
        EXPECT_EQ(W5Widgets::scaleH(37), 37);
        EXPECT_EQ(W5Widgets::scaleV(-11), -11);
    }
    {
        ScaledReference scaled;
        EXPECT_DOUBLE_EQ(W5Widgets::getHScale(), 1.5);
        EXPECT_DOUBLE_EQ(W5Widgets::getVScale(), 1.5);
        EXPECT_EQ(W5Widgets::scaleH(10), 15);
        EXPECT_EQ(W5Widgets::scaleV(10), 15);
        EXPECT_EQ(W5Widgets::scaleH(-5), -7); // -7.5 rounds upwards
        EXPECT_EQ(W5Widgets::scaleV(3), 5); // 4.5 rounds upwards

        QFont font;
        font.setPointSizeF(10.0);
        EXPECT_DOUBLE_EQ(W5Widgets::scaleFont(font).pointSizeF(), 15.0);

        QWidget host;
        auto* layout = new QHBoxLayout(&host);
        layout->setSpacing(4);
        layout->setContentsMargins(1, 2, 3, 4);
        // Multiplies what the layout has now: spacing 4 becomes 6, and the margins 1, 2, 3, 4
        // become 1.5, 3, 4.5, 6, with the halves rounded up to 2 and 5.
        W5Widgets::makeLiquidLayoutSpacingMargins(layout);
        EXPECT_EQ(layout->spacing(), 6);
        EXPECT_EQ(layout->contentsMargins(), QMargins(2, 3, 5, 6));
        // Scales the numbers passed in and ignores the present ones: 2 becomes 3 and 10 becomes
        // 15, although the spacing was already 6.
        W5Widgets::setLayoutSpacingMargins(layout, 2, 10);
        EXPECT_EQ(layout->spacing(), 3);
        EXPECT_EQ(layout->contentsMargins(), QMargins(15, 15, 15, 15));

        QPushButton button;
        button.setIconSize(QSize(16, 32));
        W5Widgets::makeLiquidButtonIcons({ &button });
        EXPECT_EQ(button.iconSize(), QSize(24, 48));
        // Here too the arguments count, not the present size: 20 becomes 30, where scaling the
        // current 24 x 48 again would give 36 x 72.
        W5Widgets::resizeButtonIcon(&button, 20, 20);
        EXPECT_EQ(button.iconSize(), QSize(30, 30));
        button.setMinimumSize(10, 20);
        W5Widgets::makeLiquidMinimumSizeOfWidgets({ &button });
        EXPECT_EQ(button.minimumSize(), QSize(15, 30));
    }
    // The scope has ended, so the default reference must be back.
    EXPECT_EQ(W5Widgets::originalScreenResolution(), QSize(1920, 1200));
}

TEST(W5Widgets, PositionsWindowsOnTheAvailableArea)
{
    QWidget window;
    window.resize(400, 300);
    window.show();
    // The frame around a window is known only once the window system has shown it, and the
    // positions below depend on the frame size.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const int w = W5Widgets::screenWidth();
    const int h = W5Widgets::screenHeight();
    const QSize frame = window.frameGeometry().size();

    // The two numbers are fractions of the space left beside the window. Both are outside 0 to 1
    // here, so each falls back to 0.5.
    W5Widgets::liquidPositionWidget(&window, -1, 2); // out of range: centred
    EXPECT_EQ(window.frameGeometry().topLeft(),
        QPoint(qRound((w - frame.width()) * 0.5), qRound((h - frame.height()) * 0.5)));
    // Fraction 0 is the left edge and 1 puts the frame's lower edge at the bottom of the screen.
    W5Widgets::liquidPositionWidget(&window, 0, 1);
    EXPECT_EQ(window.frameGeometry().topLeft(), QPoint(0, h - frame.height()));

    // The half applies to the frame, not to the area inside it, and fractions of a pixel are cut
    // off rather than rounded.
    W5Widgets::centerResizeWidget(&window, 0.5);
    EXPECT_EQ(window.frameGeometry().size(), QSize(static_cast<int>(w * 0.5), static_cast<int>(h * 0.5)));
    W5Widgets::centerWidget(&window);
    const QRect placed = window.frameGeometry();
    EXPECT_EQ(placed.topLeft(), QPoint((w - placed.width()) / 2, (h - placed.height()) / 2));
}

TEST(W5Widgets, ColourPenAndRectangleNodesRoundTrip)
{
    QDomDocument doc;
    QPen pen(QColor(10, 20, 30), 3, Qt::DashDotLine);
    const QDomElement penNode = W5Widgets::createPenNode(pen, doc);
    EXPECT_EQ(penNode.tagName(), QStringLiteral("Pen"));
    EXPECT_EQ(penNode.attribute("PenStyle"), QStringLiteral("Qt::DashDotLine"));
    QPen read;
    ASSERT_TRUE(W5Widgets::parseQPenXML(penNode, read));
    EXPECT_EQ(read.width(), 3);
    EXPECT_EQ(read.style(), Qt::DashDotLine);
    EXPECT_EQ(read.color(), QColor(10, 20, 30));

    const QRectF rect(1.25, -2.5, 100.125, 0.5);
    QRectF readRect;
    ASSERT_TRUE(W5Widgets::parseQRectFXML(W5Widgets::createRectangleNode(rect, doc), readRect));
    EXPECT_EQ(readRect, rect);

    // Starts with alpha 40 while the node is made from a colour with alpha 7. The node stores no
    // alpha, so neither 7 nor 255 may appear in the result.
    QColor color(1, 2, 3, 40);
    const QDomElement colorNode = W5Widgets::createColorNode(QColor(200, 100, 50, 7), doc);
    EXPECT_FALSE(colorNode.hasAttribute("Alpha"));
    ASSERT_TRUE(W5Widgets::parseQColorXML(colorNode, color));
    EXPECT_EQ(color, QColor(200, 100, 50, 40)) << "alpha is left as it was";

    // A Color node without attributes is still accepted; the missing components read as 0, which
    // gives black.
    QColor fromEmpty;
    EXPECT_TRUE(W5Widgets::parseQColorXML(doc.createElement("Color"), fromEmpty));
    EXPECT_EQ(fromEmpty, QColor(0, 0, 0));

    // A node with the wrong tag is refused before anything is written, so the red pen stays red.
    QPen untouched(Qt::red);
    EXPECT_FALSE(W5Widgets::parseQPenXML(doc.createElement("Color"), untouched));
    EXPECT_EQ(untouched.color(), QColor(Qt::red));
    // With the right tag but no colour inside, reading fails only after the size was applied. A
    // caller that needs its old pen after a failure must keep a copy.
    QDomElement penWithoutColor = doc.createElement("Pen");
    penWithoutColor.setAttribute("PenSize", 4);
    EXPECT_FALSE(W5Widgets::parseQPenXML(penWithoutColor, untouched));
    EXPECT_EQ(untouched.width(), 4) << "width and style stay applied";
}

TEST(W5Widgets, PenStyleTexts)
{
    // readBack differs from style where the text is written but not understood on reading: no pen,
    // custom dashes and the mask value all return as a solid line.
    struct Case
    {
        Qt::PenStyle style;
        const char* text;
        Qt::PenStyle readBack;
    };
    const Case cases[] = {
        { Qt::NoPen, "Qt::NoPen", Qt::SolidLine },
        { Qt::SolidLine, "Qt::SolidLine", Qt::SolidLine },
        { Qt::DashLine, "Qt::DashLine", Qt::DashLine },
        { Qt::DotLine, "Qt::DotLine", Qt::DotLine },
        { Qt::DashDotLine, "Qt::DashDotLine", Qt::DashDotLine },
        { Qt::DashDotDotLine, "Qt::DashDotDotLine", Qt::DashDotDotLine },
        { Qt::CustomDashLine, "Qt::CustomDashLine", Qt::SolidLine },
        { Qt::MPenStyle, "Qt::MPenStyle", Qt::SolidLine },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(W5Widgets::penStyleToString(c.style), QString::fromLatin1(c.text));
        EXPECT_EQ(W5Widgets::penStyleFromString(QString::fromLatin1(c.text)), c.readBack) << c.text;
    }
    // 9 is none of the styles in the table, so it has no text. In the other direction unknown text
    // gives a solid line, and the comparison is case-sensitive.
    EXPECT_EQ(W5Widgets::penStyleToString(static_cast<Qt::PenStyle>(9)), QString());
    EXPECT_EQ(W5Widgets::penStyleFromString("qt::dashline"), Qt::SolidLine);
    EXPECT_EQ(W5Widgets::penStyleFromString(QString()), Qt::SolidLine);
}

TEST(W5Widgets, RegistrationTransformText)
{
    // The marker is 16 capital letters or digits followed by the 31 characters of
    // "_Registration_Transform_Offset:", which makes 47. Text saved earlier can be read only while
    // the marker stays the same.
    EXPECT_EQ(W5Widgets::REGISTRATION_TRANSFORM_CODE.size(), 47);
    EXPECT_TRUE(W5Widgets::REGISTRATION_TRANSFORM_CODE.endsWith("_Registration_Transform_Offset:"));
    EXPECT_TRUE(
        QRegularExpression("^[A-Z0-9]{16}_").match(W5Widgets::REGISTRATION_TRANSFORM_CODE).hasMatch());

    Eigen::Transform<double, 3, Eigen::Affine, Eigen::DontAlign> transform;
    // Sevens and nines are markers that occur in none of the inputs, so a changed entry shows that
    // the function wrote to its outputs.
    transform.matrix().setConstant(7.0);
    Eigen::Vector3d offset(9, 9, 9);

    // There is no marker in this text, so it is not a registration transform and nothing is
    // written.
    EXPECT_FALSE(W5Widgets::getRegistrationTransform("1 2 3", transform, offset));
    EXPECT_EQ(transform.matrix()(0, 0), 7.0);

    // A matrix that is cut short is refused instead of being read as zeros.
    EXPECT_FALSE(
        W5Widgets::getRegistrationTransform(registration_text("1 0 0 10 0 1", "1 2 3"), transform, offset));
    EXPECT_EQ(transform.matrix()(0, 0), 7.0);
    // Replaces the last number with a letter: fifteen readable entries are not enough.
    EXPECT_FALSE(W5Widgets::getRegistrationTransform(
        registration_text(sixteen.left(sixteen.size() - 1) + "x", "1 2 3"), transform, offset));

    // Non-finite numbers in the matrix or the offset are refused too.
    for (const char* bad : { "nan", "inf", "-inf" }) {
        QString matrix = sixteen;
        // "10" occurs once in the matrix, as the x translation, so exactly one entry becomes
        // non-finite.
        matrix.replace(QStringLiteral("10"), QString::fromLatin1(bad));
        EXPECT_FALSE(
            W5Widgets::getRegistrationTransform(registration_text(matrix, "1 2 3"), transform, offset))
            << bad;
        EXPECT_EQ(transform.matrix()(0, 0), 7.0) << bad;
        EXPECT_FALSE(W5Widgets::getRegistrationTransform(
            registration_text(sixteen, QStringLiteral("1 %1 3").arg(QString::fromLatin1(bad))), transform,
            offset))
            << bad;
        // In the offset case the matrix is valid and gets written before the offset is refused, so
        // the markers must be set again for the next round.
        transform.matrix().setConstant(7.0);
        EXPECT_EQ(offset, Eigen::Vector3d(9, 9, 9)) << bad;
    }

    // Two numbers are too few for an offset. A caller must not use the transform after a failure,
    // even though it has changed.
    EXPECT_FALSE(W5Widgets::getRegistrationTransform(registration_text(sixteen, "1 2"), transform, offset));
    EXPECT_EQ(transform.matrix()(0, 3), 10.0) << "the transform is already set when the offset fails";
    EXPECT_EQ(offset, Eigen::Vector3d(9, 9, 9));

    // Leading white space is skipped and a fourth number after the offset is ignored.
    ASSERT_TRUE(
        W5Widgets::getRegistrationTransform(registration_text(sixteen, "\t1 2 3 4"), transform, offset));
    EXPECT_EQ(offset, Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(transform.translation(), Eigen::Vector3d(10, 20, 30));
    EXPECT_EQ(transform.matrix()(3, 3), 1.0);
}

TEST(W5Widgets, PoseTextIsReadRowOrColumnWise)
{
    // Read by rows, the fifth number starts the second row; read by columns, it starts the second
    // column. Spaces and line breaks separate numbers alike, and the seventeenth number is
    // ignored.
    const Eigen::Matrix4d rows = parse_pose_from_text("1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17", true);
    EXPECT_EQ(rows(0, 1), 2.0);
    EXPECT_EQ(rows(1, 0), 5.0);
    const Eigen::Matrix4d columns = parse_pose_from_text("  1 2 3 4 5\n6 7 8 9 10 11 12 13 14 15 16", false);
    EXPECT_EQ(columns(1, 0), 2.0);
    EXPECT_EQ(columns(0, 1), 5.0);
    // This reader reports no failure: entries it could not read stay 0, including the corner that
    // a valid pose has as 1. Callers have to check the result themselves.
    const Eigen::Matrix4d partial = parse_pose_from_text("1 x 3", true);
    EXPECT_EQ(partial(0, 0), 1.0);
    EXPECT_EQ(partial(0, 1), 0.0);
    EXPECT_EQ(partial(3, 3), 0.0);
}

TEST(W5Widgets, TranslationFromTextAndClipboard)
{
    Eigen::Vector3d v(0, 0, 0);
    // Spaces and tabs both separate, exponents are understood (3e2 is 300), and anything after the
    // third number is ignored.
    EXPECT_TRUE(W5Widgets::getTranslationFromString(" 1.5\t-2 3e2 99", v));
    EXPECT_EQ(v, Eigen::Vector3d(1.5, -2, 300));
    EXPECT_FALSE(W5Widgets::getTranslationFromString("1 2", v));
    // The decimal separator is a point whatever the user's language, so "1,5" is not a number
    // here.
    EXPECT_FALSE(W5Widgets::getTranslationFromString("1,5 2 3", v));
    EXPECT_EQ(v, Eigen::Vector3d(1.5, -2, 300)) << "written only on success";
    for (const char* text : { "nan 2 3", "1 inf 3", "1 2 -inf", "1 2 NaN" }) {
        EXPECT_FALSE(W5Widgets::getTranslationFromString(QString::fromLatin1(text), v)) << text;
        EXPECT_EQ(v, Eigen::Vector3d(1.5, -2, 300)) << text;
    }

    QGuiApplication::clipboard()->setText("4 5 6");
    ASSERT_TRUE(W5Widgets::getTranslationFromClipboard(v));
    EXPECT_EQ(v, Eigen::Vector3d(4, 5, 6));
    QGuiApplication::clipboard()->setText("four five six");
    // The failure is thrown as a QString, not as a std::exception, so a handler for the standard
    // type would miss it. A plain try block lets the test compare the text as well.
    try {
        W5Widgets::getTranslationFromClipboard(v);
        ADD_FAILURE() << "no exception";
    } catch (const QString& message) {
        EXPECT_EQ(message, QStringLiteral("No translation to paste from the system clipboard"));
    }
}

TEST(W5Widgets, BoxesAnswerWithTheirButtons)
{
    // The answer is arranged before the box opens, since the call that opens it blocks. The result
    // is the position of the button in the list, so "Later" gives 1.
    zkw_test::click_message_box_button("Later");
    EXPECT_EQ(W5Widgets::customButtonsDialog(nullptr, "Title", "Text", { "Now", "Later", "Never" }), 1);
    // Answers No while Yes is the default button, so the result must come from the click and not
    // from the default.
    zkw_test::answer_message_box(QMessageBox::No);
    EXPECT_EQ(W5Widgets::questionDialog(
                  nullptr, "Q", "Sure?", QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes),
        QMessageBox::No);
    EXPECT_EQ(W5Widgets::toolBarTooltip("T", "x"),
        QStringLiteral("<b>T</b><p style=\"margin-left:1em; margin-right:1em;\">x</p>"));
}

namespace {

// A saved cloud in a temporary project folder, wrapped in its tree item.
struct SavedCloud
{
    // Declared first and therefore destroyed last, after the item that uses files in it.
    QTemporaryDir folder;
    UnstructuredPointCloudItem* item = nullptr;
    std::unique_ptr<UnstructuredPointCloudItem> owner;

    // Saves once straight away, so the model starts unmodified and there is a file with zero
    // points to reload. A constructor cannot use ASSERT, so a failed save is only recorded.
    explicit SavedCloud(const QString& path = QString())
    {
        auto* cloud = new UnstructuredPointCloud();
        cloud->resize(10);
        cloud->setFilePath(path.isEmpty() ? folder.filePath("cloud.rup") : path);
        EXPECT_TRUE(cloud->save(true));
        owner = std::make_unique<UnstructuredPointCloudItem>(cloud);
        item = owner.get();
    }
    Model* model() const { return item->getModel(); }
    // Writing into points() does not go through the model, so it has to be marked as modified by
    // hand. The value 42 later tells saved data from the original 0.
    void modify() const
    {
        static_cast<UnstructuredPointCloud*>(model())->points()[0] = 42.0f;
        model()->setModifiedBinaries();
    }
};

} // namespace

TEST(W5Widgets, AskToSaveThenUnload)
{
    {
        SavedCloud clean;
        W5Widgets::askToSaveIfModified_unload(clean.item, "Unload"); // no question may appear
        EXPECT_EQ(clean.model()->getStatus(), Model::Unloaded);
    }
    {
        // Answering Yes saves before the unload, so the changed point must come back from the
        // file.
        SavedCloud cloud;
        cloud.modify();
        QString question;
        zkw_test::answer_message_box(QMessageBox::Yes, &question);
        W5Widgets::askToSaveIfModified_unload(cloud.item, "Unload");
        EXPECT_EQ(question,
            QStringLiteral("Model %1 is modified, do you want to save it?")
                .arg(cloud.model()->getFilePath()));
        EXPECT_EQ(cloud.model()->getStatus(), Model::Unloaded);
        ASSERT_TRUE(cloud.model()->load());
        EXPECT_EQ(static_cast<UnstructuredPointCloud*>(cloud.model())->points()[0], 42.0f);
    }
    {
        // Answering No unloads without saving, so the reload brings back the 0 of the first save.
        SavedCloud cloud;
        cloud.modify();
        zkw_test::answer_message_box(QMessageBox::No);
        W5Widgets::askToSaveIfModified_unload(cloud.item, "Unload");
        EXPECT_EQ(cloud.model()->getStatus(), Model::Unloaded);
        ASSERT_TRUE(cloud.model()->load());
        EXPECT_EQ(static_cast<UnstructuredPointCloud*>(cloud.model())->points()[0], 0.0f);
    }
}

TEST(W5Widgets, AskToSaveWithYesToAll)
{
    SavedCloud first;
    SavedCloud second;
    first.modify();
    second.modify();
    // Passed by reference and carried from call to call: the first box sets it, and the next call
    // reads it and skips the question.
    bool yesToAll = false;
    zkw_test::click_message_box_button("Yes to all");
    W5Widgets::askToSaveIfModified_unload(first.item, "Unload", yesToAll);
    EXPECT_TRUE(yesToAll);
    W5Widgets::askToSaveIfModified_unload(second.item, "Unload", yesToAll); // saves without asking
    for (const SavedCloud* cloud : { &first, &second }) {
        EXPECT_EQ(cloud->model()->getStatus(), Model::Unloaded);
        ASSERT_TRUE(cloud->model()->load());
        EXPECT_EQ(static_cast<UnstructuredPointCloud*>(cloud->model())->points()[0], 42.0f);
    }

    SavedCloud third;
    third.modify();
    // Cleared again so that the third model is asked about. A plain "No" answers for this model
    // only and must not set the flag.
    yesToAll = false;
    zkw_test::click_message_box_button("No");
    W5Widgets::askToSaveIfModified_unload(third.item, "Unload", yesToAll);
    EXPECT_FALSE(yesToAll);
    ASSERT_TRUE(third.model()->load());
    EXPECT_EQ(static_cast<UnstructuredPointCloud*>(third.model())->points()[0], 0.0f);
}

// Unloading after a failed save would throw away the only copy of the changes, so the user is
// warned and the model stays in memory.
TEST(W5Widgets, AFailedSaveKeepsTheModelLoaded)
{
    SavedCloud cloud;
    cloud.modify();
    // A file in the way of the folder makes every save fail, also for root.
    QFile blocker(cloud.folder.filePath("blocker"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // The path now needs a folder below a regular file, which cannot be created.
    cloud.model()->setFilePath(cloud.folder.filePath("blocker/sub/cloud.rup"));

    QString warning;
    // Two boxes appear one after the other. The answer to the warning is arranged before Yes is
    // clicked, because the click starts the save whose failure opens the warning.
    zkw_test::when_modal_shows<QMessageBox>([&](QMessageBox* question) {
        zkw_test::answer_message_box(QMessageBox::Ok, &warning);
        question->button(QMessageBox::Yes)->click();
    });
    W5Widgets::askToSaveIfModified_unload(cloud.item, "Unload");
    EXPECT_TRUE(warning.startsWith("Unable to save")) << warning.toStdString();
    EXPECT_EQ(cloud.model()->getStatus(), Model::Loaded);
    // The unsaved change is still in memory, so the user can try another path.
    EXPECT_EQ(static_cast<UnstructuredPointCloud*>(cloud.model())->points()[0], 42.0f);
}
