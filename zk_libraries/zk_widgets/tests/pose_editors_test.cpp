/*
 * Drives the matrix, Euler, axis-angle and offset editors as a user would: values are typed into
 * child widgets found by object name, buttons are clicked, and the outcome is read from the shown
 * text or from the pose or transform that comes back. A modal box or nested dialog holds up the
 * call that opens it, so its handler has to be registered with when_modal_shows before that call.
 * Expected rotations come from Eigen or from SciPy run in a separate Python process. The
 * clipboard, default locale, URL handler and help system are process-wide, so a test sets up what
 * it needs of them before reading them.
 */
#include "EulerDialog.h"
#include "HelpSystem.h"
#include "Matrix4Dialog.h"
#include "OffsetWidget.h"
#include "W5Widgets.h"
#include "pose_text_formats.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDesktopServices>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

#include "dialog_driver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

constexpr double pose_pi = 3.14159265358979323846;

// The search goes through nested children too and returns null when no table has this object name;
// the callers use the result unchecked, so renaming the widget crashes the tests instead of
// failing an expectation.
QTableWidget* matrix_table(QWidget* dialog)
{
    return dialog->findChild<QTableWidget*>(QStringLiteral("tableMatrix"));
}

QPushButton* pose_button(QWidget* dialog, const char* name)
{
    return dialog->findChild<QPushButton*>(QString::fromLatin1(name));
}

QLineEdit* pose_edit(QWidget* dialog, const char* name)
{
    return dialog->findChild<QLineEdit*>(QString::fromLatin1(name));
}

// Parses the cell's text, so what is compared is what the user sees and not a value held inside
// the dialog. Unreadable text becomes -999, a number these tests never expect, which makes the
// comparison fail. The table needs an item in the cell, since item() is used without a null check.
double cell(QWidget* dialog, int r, int c)
{
    return zk::pose_text::read_interface_number(matrix_table(dialog)->item(r, c)->text()).value_or(-999);
}

// Writes row by row through the item text, so the dialog reacts as it does to an edit. The numbers
// use the interface format that cell() reads back.
void set_cells(QWidget* dialog, const Eigen::Matrix4d& m)
{
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            matrix_table(dialog)->item(r, c)->setText(zk::pose_text::interface_number(m(r, c)));
        }
    }
}

// Rebuilds the matrix from the sixteen cell texts. Tests that compare the result with == therefore
// also require that formatting and parsing a double gives the same double.
Eigen::Matrix4d shown_matrix(QWidget* dialog)
{
    Eigen::Matrix4d m;
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            m(r, c) = cell(dialog, r, c);
        }
    }
    return m;
}

// Gives the largest absolute difference of two matching entries, so one bound covers rotation,
// translation and bottom row alike.
double max_difference(const Eigen::Matrix4d& a, const Eigen::Matrix4d& b)
{
    return (a - b).cwiseAbs().maxCoeff();
}

// The cosine of the rounded pi/2 is about 6e-17 and not 0, so this matrix has tiny entries where
// zeros would be expected. Results calculated from it are compared with a small tolerance for that
// reason.
Eigen::Matrix4d rotation_z90_matrix()
{
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(pose_pi / 2, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    return m;
}

// Assigning through matrix() copies all sixteen values, the bottom row included, so a matrix that
// is not a rigid transform also reaches the dialog unchanged. The offset is kept beside the matrix
// and is not added to its translation.
zk::Pose pose_of(const Eigen::Matrix4d& m, const Eigen::Vector3d& offset = Eigen::Vector3d::Zero())
{
    Eigen::Affine3d a;
    a.matrix() = m;
    return zk::Pose(a, OffsetReference(offset));
}

// Answers the next warning box and gives its title and text.
void expect_warning(const std::function<void()>& trigger, const QString& title, const QString& text)
{
    // Both strings stay empty if no box appears, and the comparisons at the end then fail. They
    // are captured by reference, which works because the box opens and closes inside trigger().
    QString seenTitle, seenText;
    zkw_test::when_modal_shows<QMessageBox>([&](QMessageBox* box) {
        seenTitle = box->windowTitle();
        seenText = box->text();
        box->accept();
    });
    trigger();
    EXPECT_EQ(seenTitle, title);
    EXPECT_EQ(seenText, text);
}

// Runs the nested multiply editor: M typed into its table, then Commit.
void multiply_by(Matrix4Dialog& dialog, const char* button, const Eigen::Matrix4d& m, QString* title)
{
    // The handler runs while the click at the end of this function is still waiting for the nested
    // editor. The title is handed out through the pointer so that the caller can tell which of the
    // two operations was opened.
    zkw_test::when_modal_shows<Matrix4Dialog>([&](Matrix4Dialog* nested) {
        *title = nested->windowTitle();
        EXPECT_TRUE(nested->findChild<OffsetWidget*>()->isHidden());
        set_cells(nested, m);
        pose_button(nested, "commitButton")->click();
    });
    pose_button(&dialog, button)->click();
}

} // namespace

// Uses a pose that moves by 1 along X, with a large offset. The offset would show up in the
// translation column if an operation mixed it into the matrix.
TEST(Matrix4Dialog, MultipliesInvertsAndTransposesTheShownMatrix)
{
    Matrix4Dialog dialog;
    Eigen::Matrix4d c = Eigen::Matrix4d::Identity();
    c(0, 3) = 1;
    dialog.setPose(pose_of(c, { 500000, 5000000, 100 }));
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));

    QString title;
    // Post-multiplying puts the typed matrix M on the left of the shown matrix C, so M acts after
    // C. M*C turns the translation (1, 0, 0) into (0, 1, 0), hence the 1 expected in row 1.
    multiply_by(dialog, "postMultButton", rotation_z90_matrix(), &title);
    EXPECT_EQ(title, QStringLiteral("Post-multiply pose"));
    Eigen::Matrix4d expected = rotation_z90_matrix();
    expected(1, 3) = 1;
    EXPECT_LT(max_difference(shown_matrix(&dialog), expected), 1e-15);

    // The table still holds the previous product, so the start pose is set again before the other
    // order is tried.
    dialog.setPose(pose_of(c, { 500000, 5000000, 100 }));
    multiply_by(dialog, "preMultButton", rotation_z90_matrix(), &title);
    EXPECT_EQ(title, QStringLiteral("Pre-multiply pose"));
    // Here the result is C*M: the rotation acts first and the translation (1, 0, 0) is left
    // unturned, so the 1 is back in row 0.
    expected(0, 3) = 1;
    expected(1, 3) = 0;
    EXPECT_LT(max_difference(shown_matrix(&dialog), expected), 1e-15);
    // The offset stays; the nested editor's is not used.
    EXPECT_EQ(dialog.getPoseFromUI().getGlobalReference().getOffset(), Eigen::Vector3d(500000, 5000000, 100));

    // Closing the nested editor without Commit changes nothing.
    const Eigen::Matrix4d before = shown_matrix(&dialog);
    zkw_test::when_modal_shows<Matrix4Dialog>([](Matrix4Dialog* nested) {
        // The nested table is filled with values that would visibly change the product, so an
        // unchanged matrix afterwards shows that they were dropped.
        set_cells(nested, Eigen::Matrix4d::Constant(3));
        nested->reject();
    });
    pose_button(&dialog, "postMultButton")->click();
    EXPECT_EQ(shown_matrix(&dialog), before);

    // Invert: Rᵀ and -Rᵀt; twice gives the matrix back. The bottom row of the table is not used.
    Eigen::Matrix4d p = Eigen::Matrix4d::Identity();
    p.topLeftCorner<3, 3>()
        = Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
    p.topRightCorner<3, 1>() = Eigen::Vector3d(10.5, -2, 3.25);
    dialog.setPose(pose_of(p));
    pose_button(&dialog, "invertButton")->click();
    Eigen::Matrix4d inverse = Eigen::Matrix4d::Identity();
    inverse.topLeftCorner<3, 3>() = p.topLeftCorner<3, 3>().transpose();
    inverse.topRightCorner<3, 1>() = -p.topLeftCorner<3, 3>().transpose() * p.topRightCorner<3, 1>();
    // The bound is wider than the 1e-15 used above because the translation now has entries near
    // 10. Neighbouring doubles around 10.5 are about 1.8e-15 apart, so 1e-15 would allow no
    // rounding at all.
    EXPECT_LT(max_difference(shown_matrix(&dialog), inverse), 1e-14);
    pose_button(&dialog, "invertButton")->click();
    EXPECT_LT(max_difference(shown_matrix(&dialog), p), 1e-14);

    // Transpose of a pure rotation is its inverse; all 16 values move, the bottom row too.
    Eigen::Matrix4d rotation = p;
    rotation.topRightCorner<3, 1>().setZero();
    dialog.setPose(pose_of(rotation));
    pose_button(&dialog, "transposeButton")->click();
    EXPECT_LT(max_difference(shown_matrix(&dialog), rotation.transpose()), 1e-15);
    dialog.setPose(pose_of(p));
    pose_button(&dialog, "transposeButton")->click();
    // The X translation 10.5 sat at row 0, column 3 and must now be at row 3, column 0, which a
    // transpose of the 3x3 block alone would not do.
    EXPECT_EQ(cell(&dialog, 3, 0), 10.5);

    // Both buttons lead to the identity, not to a matrix of zeros, and both leave the offset
    // alone. The pose is set again for each button so that the second one does not start from an
    // identity.
    for (const char* button : { "zeroButton", "identityButton" }) {
        dialog.setPose(pose_of(p, { 1, 2, 3 }));
        pose_button(&dialog, button)->click();
        EXPECT_EQ(shown_matrix(&dialog), Eigen::Matrix4d::Identity()) << button;
        EXPECT_EQ(dialog.getPoseFromUI().getGlobalReference().getOffset(), Eigen::Vector3d(1, 2, 3))
            << button;
    }
}

// The upper 3x3 block is diag(1, 1, 0) with determinant 0, so it has no inverse. The translation
// of 4 is there to reveal a partial update: the whole table must stay as it was after the warning.
TEST(Matrix4Dialog, SingularBlockIsNotInverted)
{
    Matrix4Dialog dialog;
    Eigen::Matrix4d singular = Eigen::Matrix4d::Identity();
    singular(2, 2) = 0;
    singular(0, 3) = 4;
    dialog.setPose(pose_of(singular));
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    expect_warning([&] { pose_button(&dialog, "invertButton")->click(); }, QStringLiteral("Warning"),
        QStringLiteral("The rotation part of the matrix cannot be inverted."));
    EXPECT_EQ(shown_matrix(&dialog), singular);
}

// Separates the stored pose, returned by getPose(), from the edited one in the table. Edits reach
// the stored pose through Commit, and leaving with Escape drops them.
TEST(Matrix4Dialog, CommitIsTheOnlyAcceptAndNeedsReadableCells)
{
    Matrix4Dialog dialog;
    const zk::Pose stored = pose_of(rotation_z90_matrix(), { 7, 8, 9 });
    dialog.setPose(stored);

    // Edits followed by Escape leave the stored pose.
    zkw_test::when_modal_shows<Matrix4Dialog>([](Matrix4Dialog* d) {
        // The edit itself is valid, so the rejection that follows comes from Escape and not from
        // an unreadable cell.
        matrix_table(d)->item(0, 3)->setText(QStringLiteral("5"));
        QTest::keyClick(d, Qt::Key_Escape);
    });
    EXPECT_EQ(dialog.exec(), QDialog::Rejected);
    EXPECT_EQ(dialog.getPose(), stored);

    // A cell that does not read is marked, and Commit with every operation that reads it waits.
    zkw_test::when_modal_shows<Matrix4Dialog>([](Matrix4Dialog* d) {
        QTableWidgetItem* item = matrix_table(d)->item(1, 3);
        item->setText(QStringLiteral("2.5m"));
        EXPECT_FALSE(pose_button(d, "commitButton")->isEnabled());
        EXPECT_FALSE(pose_button(d, "invertButton")->isEnabled());
        EXPECT_FALSE(pose_button(d, "copyButton")->isEnabled());
        EXPECT_NE(item->background().color(), QColor(Qt::white));
        // The style is what proves the marking. A default brush is black with style NoBrush, so
        // the colour comparison before it would also hold for an unmarked cell.
        EXPECT_TRUE(item->background().style() != Qt::NoBrush);
        // Making the cell readable again must remove the mark and enable Commit at once, with no
        // other action between the two.
        item->setText(zk::pose_text::interface_number(2.5));
        EXPECT_TRUE(pose_button(d, "commitButton")->isEnabled());
        EXPECT_EQ(item->background().style(), Qt::NoBrush);
        pose_button(d, "commitButton")->click();
    });
    EXPECT_EQ(dialog.exec(), QDialog::Accepted);
    EXPECT_EQ(dialog.getPose().getLocalViewMatrix().matrix()(1, 3), 2.5);
    EXPECT_EQ(dialog.getPose().getGlobalReference().getOffset(), Eigen::Vector3d(7, 8, 9));

    // Revert shows the stored pose again.
    matrix_table(&dialog)->item(0, 0)->setText(QStringLiteral("42"));
    pose_button(&dialog, "revertButton")->click();
    EXPECT_EQ(shown_matrix(&dialog), dialog.getPose().getLocalViewMatrix().matrix());
}

// Two entries share one name but differ in matrix and offset, so a lookup by name could not tell
// them apart; the choice has to go by index.
TEST(Matrix4Dialog, PoseListChoosesThePoseAndOutsideIndicesGiveTheDefault)
{
    Matrix4Dialog dialog;
    QList<PoseItem> poses;
    poses.append({ QIcon(), QStringLiteral("Scan 1"), pose_of(rotation_z90_matrix()) });
    Eigen::Matrix4d shifted = Eigen::Matrix4d::Identity();
    shifted(2, 3) = 12;
    poses.append({ QIcon(), QStringLiteral("Scan 1"), pose_of(shifted, { 1, 1, 1 }) });
    auto* combo = dialog.findChild<QComboBox*>(QStringLiteral("comboPosename"));
    EXPECT_TRUE(combo->isHidden());

    dialog.setPoseList(poses, 1);
    EXPECT_EQ(combo->count(), 2); // duplicates allowed
    EXPECT_EQ(dialog.getPose(), poses[1].pose);
    EXPECT_EQ(cell(&dialog, 2, 3), 12);
    // Emits the signal that a user's choice sends. Changing the current index from code would not
    // emit activated, so the dialog would not see it as a choice.
    combo->activated(0);
    EXPECT_EQ(dialog.getPose(), poses[0].pose);
    // With two entries the valid indices are 0 and 1, so -1 and 2 are the nearest values outside
    // on either side. Both must give a default pose and an identity table, not the pose chosen
    // before.
    for (int index : { -1, 2 }) {
        dialog.setPoseList(poses, index);
        EXPECT_EQ(dialog.getPose(), zk::Pose()) << index;
        EXPECT_EQ(shown_matrix(&dialog), Eigen::Matrix4d::Identity()) << index;
    }
    dialog.showPoseList(true);
    EXPECT_FALSE(combo->isHidden());
}

// The buttons that change the matrix are disabled, while copying and Revert stay available. The
// translation 0.1, 2, 1e-05 is chosen because two of its values have no exact binary form, which
// shows how many digits reach the clipboard.
TEST(Matrix4Dialog, ReadOnlyModeStillCopies)
{
    Matrix4Dialog dialog;
    Eigen::Matrix4d m = rotation_z90_matrix();
    m.topRightCorner<3, 1>() = Eigen::Vector3d(0.1, 2, 1e-05);
    dialog.setPose(pose_of(m));
    dialog.setReadOnlyMode();
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    EXPECT_EQ(dialog.findChild<QGroupBox*>(QStringLiteral("groupTransform"))->title(),
        QStringLiteral("Transform matrix - read only mode"));
    EXPECT_EQ(matrix_table(&dialog)->editTriggers(), QAbstractItemView::NoEditTriggers);
    for (const char* name : { "commitButton", "pasteButton", "pasteTranslationButton", "eulerButton",
             "axisAngleButton", "zeroButton", "invertButton", "identityButton", "transposeButton",
             "postMultButton", "preMultButton" }) {
        EXPECT_FALSE(pose_button(&dialog, name)->isEnabled()) << name;
    }
    for (const char* name : { "copyButton", "copyTranslationButton", "revertButton" }) {
        EXPECT_TRUE(pose_button(&dialog, name)->isEnabled()) << name;
    }
    pose_button(&dialog, "copyButton")->click();
    // The expected text is made from the original matrix, while the dialog has shown it in its
    // table in the meantime. Equality therefore needs every digit to survive, down to the 6e-17
    // entries of the rotation.
    EXPECT_EQ(QApplication::clipboard()->text(), zk::pose_text::matrix_text(m));
    pose_button(&dialog, "copyTranslationButton")->click();
    // Seventeen significant digits are enough to restore a double exactly, which is why 0.1
    // appears as 0.10000000000000001.
    EXPECT_EQ(
        QApplication::clipboard()->text(), QStringLiteral("0.10000000000000001 2 1.0000000000000001e-05"));
}

// Covers refused clipboard texts first and accepted ones after them. A refused paste must leave
// the table exactly as it was, and here that is the identity the dialog starts with.
TEST(Matrix4Dialog, PastesAreRefusedWithTheirWords)
{
    Matrix4Dialog dialog;
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    // The first sixteen words form a valid matrix and the first three a valid translation, so
    // counting numbers is not enough: the code word behind them has to be found before either
    // paste is accepted.
    const QString registration = QStringLiteral("1 0 0 5 0 1 0 6 0 0 1 7 0 0 0 1 ")
        + W5Widgets::REGISTRATION_TRANSFORM_CODE + QStringLiteral(" 100 200 300");
    // One refused paste: the object name of the button to click, the clipboard text, and the title
    // and message the warning must show.
    struct paste_case
    {
        const char* button;
        QString clipboard;
        QString title;
        QString text;
    };
    const QString mismatch = QStringLiteral("Data mismatch in clipboard");
    const QString warning = QStringLiteral("Warning");
    const paste_case cases[] = {
        { "pasteButton", registration, mismatch,
            QStringLiteral(
                "Warning: the clipboard contains a Registration Transform, not a 4x4 matrix. To use this "
                "transform, please go to Registration->Matrix transform->Apply registration transform.") },
        { "pasteTranslationButton", registration, mismatch,
            QStringLiteral(
                "Warning: the clipboard contains a Registration Transform, not a translation. To use this "
                "transform, please go to Registration->Matrix transform->Apply registration transform.") },
        { "pasteButton", QStringLiteral("1 2 3 4 5 6 7 8 9 10 11 12 13 14 15"), warning,
            QStringLiteral("No matrix to paste from the system clipboard") },
        { "pasteButton", QStringLiteral("1 2 3 4 5 6 7 8 9 10 11 12 13 x 15 16"), warning,
            QStringLiteral("No matrix to paste from the system clipboard") },
        { "pasteTranslationButton", QStringLiteral("1 word 3"), warning,
            QStringLiteral("No translation to paste from the system clipboard") },
        { "pasteTranslationButton", QStringLiteral("1,5 2 3"), warning,
            QStringLiteral("No translation to paste from the system clipboard") },
    };
    for (const paste_case& c : cases) {
        SCOPED_TRACE(c.clipboard.toStdString());
        QApplication::clipboard()->setText(c.clipboard);
        expect_warning([&] { pose_button(&dialog, c.button)->click(); }, c.title, c.text);
        // In the case with x as its fourteenth word, thirteen good numbers come first. None of
        // them may have been written before the bad word was met.
        EXPECT_EQ(shown_matrix(&dialog), Eigen::Matrix4d::Identity());
    }

    // The seventeenth number is ignored, and spaces and line breaks both separate values. Finding
    // 4 at the end of the first row and 13 at the start of the last shows that the text is read
    // row by row.
    QApplication::clipboard()->setText(QStringLiteral("1 2 3 4\n5 6 7 8\n9 10 11 12\n13 14 15 16\n17"));
    pose_button(&dialog, "pasteButton")->click();
    EXPECT_EQ(cell(&dialog, 0, 3), 4);
    EXPECT_EQ(cell(&dialog, 3, 0), 13);
    // The first three words go to column 3, rows 0 to 2, whatever whitespace separates them.
    // Exponents are read, and a fourth word may be something other than a number.
    QApplication::clipboard()->setText(QStringLiteral("-1.5\t2e3 0.25 ignored"));
    pose_button(&dialog, "pasteTranslationButton")->click();
    EXPECT_EQ(cell(&dialog, 0, 3), -1.5);
    EXPECT_EQ(cell(&dialog, 1, 3), 2000);
    EXPECT_EQ(cell(&dialog, 2, 3), 0.25);
    EXPECT_EQ(cell(&dialog, 0, 0), 1);
}

namespace {

// When the script fails, values stays empty and error holds what Python wrote to its error stream.
// Callers check the number of values before they index into them and print error if it is wrong.
struct scipy_reference
{
    std::vector<double> values;
    QString error;
};

// Runs SciPy's Rotation on the given script and reads back the whitespace-separated numbers it prints.
scipy_reference run_scipy(const QString& script)
{
    QProcess python;
    // The script is passed as one argument without a shell, so its quotes and line breaks need no
    // escaping.
    python.start(QStringLiteral("/usr/bin/python3"), { QStringLiteral("-c"), script });
    scipy_reference result;
    if (!python.waitForFinished(60000) || python.exitCode() != 0) {
        result.error = QString::fromUtf8(python.readAllStandardError());
        return result;
    }
    for (const QString& token : QString::fromUtf8(python.readAllStandardOutput())
                                    .split(QRegularExpression("\\s+"), Qt::SkipEmptyParts)) {
        result.values.push_back(token.toDouble());
    }
    return result;
}

// Writes a Python list literal. Seventeen digits make Python parse the very same doubles that the
// dialogs are given, so differences in the results come from the calculation and not from the
// input.
QString python_list(const std::vector<double>& values)
{
    QStringList parts;
    for (double v : values) {
        parts << QString::number(v, 'g', 17);
    }
    return QStringLiteral("[") + parts.join(',') + QStringLiteral("]");
}

// Writes through the line edit in the interface number format, so the dialog parses the value as
// it would a typed one.
void fill(QWidget* dialog, const char* name, double value)
{
    pose_edit(dialog, name)->setText(zk::pose_text::interface_number(value));
}

// Returns -999 for unreadable text, as cell() does for the table, so a broken field fails the
// comparison.
double field(QWidget* dialog, const char* name)
{
    return zk::pose_text::read_interface_number(pose_edit(dialog, name)->text()).value_or(-999);
}

} // namespace

// Checks both directions against SciPy: angles to matrix, then matrix back to the same angles.
// Capital axis letters make SciPy turn about the moving axes, which matches a product such as
// Rz*Rx*Ry for ZXY.
TEST(EulerDialog, AllSixOrdersAgreeWithSciPy)
{
    const char* names[6] = { "XYZ", "XZY", "YXZ", "YZX", "ZXY", "ZYX" };
    // Maps each position in an order to its axis, where 0, 1, 2 are roll, pitch and heading. For
    // order 4, ZXY, the row { 2, 0, 1 } sends the first angle to heading, the second to roll and
    // the third to pitch.
    const int axisOf[6][3] = { { 0, 1, 2 }, { 0, 2, 1 }, { 1, 0, 2 }, { 1, 2, 0 }, { 2, 0, 1 }, { 2, 1, 0 } };
    std::mt19937 engine(1217);
    // The middle angle keeps away from 90 degrees, where the outer two cannot be told apart. The
    // outer ones keep away from 180, which could equally be shown as -180. Without these limits
    // the angles read back might differ although the rotation is right.
    std::uniform_real_distribution<double> outer(-179, 179), middle(-89, 89);
    const int perOrder = 20;
    std::vector<double> angles; // per case: order, angle about A, B, C in degrees
    for (int order = 0; order < 6; ++order) {
        for (int n = 0; n < perOrder; ++n) {
            // Values in a braced list are evaluated from left to right, so the random numbers are
            // drawn in a fixed order.
            angles.insert(angles.end(), { double(order), outer(engine), middle(engine), outer(engine) });
        }
    }
    const QString script
        = QStringLiteral("from scipy.spatial.transform import Rotation as R\n"
                         "names=['XYZ','XZY','YXZ','YZX','ZXY','ZYX']\n"
                         "a=%1\n"
                         "for i in range(0,len(a),4):\n"
                         "  r=R.from_euler(names[int(a[i])],a[i+1:i+4],degrees=True)\n"
                         "  print(' '.join(repr(float(v)) for v in r.as_matrix().flatten()))\n")
              .arg(python_list(angles));
    const scipy_reference ref = run_scipy(script);
    // There are 6 * 20 = 120 cases of four numbers each, and nine matrix entries per case, so 1080
    // values must come back. The assertion stops the test before the loop reads past a shorter
    // result.
    ASSERT_EQ(ref.values.size(), angles.size() / 4 * 9) << ref.error.toStdString();

    const char* angleField[3] = { "editRoll", "editPitch", "editHeading" };
    for (std::size_t n = 0; n < angles.size() / 4; ++n) {
        const int order = int(angles[4 * n]);
        SCOPED_TRACE(names[order]);
        EulerDialog dialog(order);
        for (int k = 0; k < 3; ++k) {
            fill(&dialog, angleField[axisOf[order][k]], angles[4 * n + 1 + k]);
        }
        fill(&dialog, "editTx", 1);
        fill(&dialog, "editTy", 2);
        fill(&dialog, "editTz", 3);
        const Eigen::Affine3d t = dialog.getTransform();
        for (int k = 0; k < 9; ++k) {
            // SciPy's matrix was flattened row by row, so k / 3 is the row and k % 3 the column; k
            // = 5 is row 1, column 2.
            ASSERT_NEAR(t.linear()(k / 3, k % 3), ref.values[9 * n + k], 1e-12) << n;
        }
        EXPECT_EQ(t.translation(), Eigen::Vector3d(1, 2, 3));
        // Shown again: the same angles (none of these is at gimbal lock).
        EulerDialog shown(order);
        shown.setTransform(t);
        for (int k = 0; k < 3; ++k) {
            ASSERT_NEAR(field(&shown, angleField[axisOf[order][k]]), angles[4 * n + 1 + k], 1e-9) << n;
        }
    }
}

// With the middle angle at 90 or -90 the first and third axes line up, and just the sum or the
// difference of their angles is determined. The dialog must show 0 for the third and put the
// combined turn on the first.
TEST(EulerDialog, GimbalLockGivesTheWholeTurnToTheFirstAxis)
{
    const char* angleField[3] = { "editRoll", "editPitch", "editHeading" };
    const int axisOf[6][3] = { { 0, 1, 2 }, { 0, 2, 1 }, { 1, 0, 2 }, { 1, 2, 0 }, { 2, 0, 1 }, { 2, 1, 0 } };
    for (int order = 0; order < 6; ++order) {
        for (double b : { 90.0, -90.0 }) {
            SCOPED_TRACE(testing::Message() << order << " " << b);
            EulerDialog compose(order);
            fill(&compose, angleField[axisOf[order][0]], 25);
            fill(&compose, angleField[axisOf[order][1]], b);
            fill(&compose, angleField[axisOf[order][2]], 15);
            for (const char* t : { "editTx", "editTy", "editTz" }) {
                fill(&compose, t, 0);
            }
            const Eigen::Affine3d rotation = compose.getTransform();
            EulerDialog shown(order);
            shown.setTransform(rotation);
            EXPECT_EQ(field(&shown, angleField[axisOf[order][2]]), 0);
            // The sine is flat near 90 degrees: an error of 1e-16 in it moves the angle by about
            // 1.4e-8 radians, or 8e-7 degrees. The bound is therefore much wider than the 1e-9
            // used for ordinary angles.
            EXPECT_NEAR(field(&shown, angleField[axisOf[order][1]]), b, 1e-6);
            // 25 and 15 combine to 40 or 10 depending on the sign of the middle turn and the parity.
            const double a = field(&shown, angleField[axisOf[order][0]]);
            EXPECT_TRUE(std::abs(a - 40) < 1e-6 || std::abs(a - 10) < 1e-6) << a;
            // The three angles differ from those typed in, so the rotations are compared as well:
            // the angles shown must still build the same matrix.
            EXPECT_LT((shown.getTransform().linear() - rotation.linear()).cwiseAbs().maxCoeff(), 1e-9);
        }
    }
}

TEST(EulerDialog, FormulaScaleAndUnreadableFields)
{
    EulerDialog dialog(4);
    EXPECT_EQ(dialog.findChild<QLabel*>(QStringLiteral("formula_label"))->text(),
        QStringLiteral("To transform a vector v, apply the formula v' = Rz*Rx*Ry*v + T"));
    // The label belongs to a temporary dialog that is destroyed at the end of this statement.
    // text() returns its own string, so the comparison does not outlive the label.
    EXPECT_EQ(EulerDialog(5).findChild<QLabel*>(QStringLiteral("formula_label"))->text(),
        QStringLiteral("To transform a vector v, apply the formula v' = Rz*Ry*Rx*v + T"));
    // Roll 10, pitch 20, heading 30 in order ZXY: Rz(30) Rx(10) Ry(20).
    fill(&dialog, "editRoll", 10);
    fill(&dialog, "editPitch", 20);
    fill(&dialog, "editHeading", 30);
    fill(&dialog, "editTx", 1);
    fill(&dialog, "editTy", 2);
    fill(&dialog, "editTz", 3);
    const double d = pose_pi / 180;
    const Eigen::Matrix3d expected = (Eigen::AngleAxisd(30 * d, Eigen::Vector3d::UnitZ())
        * Eigen::AngleAxisd(10 * d, Eigen::Vector3d::UnitX())
        * Eigen::AngleAxisd(20 * d, Eigen::Vector3d::UnitY()))
                                         .toRotationMatrix();
    EXPECT_LT((dialog.getTransform().linear() - expected).cwiseAbs().maxCoeff(), 1e-15);

    // A scaled block shows the angles of its rotation.
    Eigen::Affine3d scaled = dialog.getTransform();
    // Doubling the block makes its columns 2 long, so their entries are no longer sines and
    // cosines. The scale has to be divided out before angles are taken from it.
    scaled.linear() *= 2;
    EulerDialog shown(4);
    shown.setTransform(scaled);
    EXPECT_NEAR(field(&shown, "editRoll"), 10, 1e-9);
    EXPECT_NEAR(field(&shown, "editPitch"), 20, 1e-9);
    EXPECT_NEAR(field(&shown, "editHeading"), 30, 1e-9);
    // setText leaves the cursor at the end of a line edit, which can scroll the first digits of a
    // long number out of view; position 0 keeps them visible.
    EXPECT_EQ(pose_edit(&shown, "editRoll")->cursorPosition(), 0);

    auto* ok = pose_button(&dialog, "okButton");
    EXPECT_TRUE(ok->isEnabled());
    // Besides empty text and words, 1e400 is tried because it is well formed but too large for a
    // double. It must count as unreadable and not turn into infinity.
    for (const char* bad : { "", "ten", "1e400" }) {
        pose_edit(&dialog, "editPitch")->setText(QString::fromLatin1(bad));
        EXPECT_FALSE(ok->isEnabled()) << bad;
        EXPECT_TRUE(pose_edit(&dialog, "editPitch")->property("unreadable").toBool()) << bad;
    }
    pose_edit(&dialog, "editPitch")->setText(QStringLiteral("20"));
    EXPECT_TRUE(ok->isEnabled());
    EXPECT_FALSE(pose_edit(&dialog, "editPitch")->property("unreadable").toBool());
}

TEST(AxisAngleDialog, AgreesWithSciPyAndRefusesAZeroAxis)
{
    std::mt19937 engine(31);
    // Angles from 1 to 179 avoid the two ends where the axis cannot be recovered: at 0 every axis
    // gives the same matrix, and at 180 an axis and its opposite do.
    std::uniform_real_distribution<double> component(-2, 2), angle(1, 179);
    std::vector<double> cases; // axis x, y, z, angle in degrees
    for (int n = 0; n < 30; ++n) {
        cases.insert(cases.end(), { component(engine), component(engine), component(engine), angle(engine) });
    }
    // A SciPy rotation vector has the angle in radians as its length, so the script scales the
    // random axis to length 1 before multiplying it by the angle.
    const QString script = QStringLiteral("from scipy.spatial.transform import Rotation as R\n"
                                          "import numpy as np\n"
                                          "a=%1\n"
                                          "for i in range(0,len(a),4):\n"
                                          "  v=np.array(a[i:i+3]); v=v/np.linalg.norm(v)\n"
                                          "  print(' '.join(repr(float(x)) for x in "
                                          "R.from_rotvec(v*np.radians(a[i+3])).as_matrix().flatten()))\n")
                               .arg(python_list(cases));
    const scipy_reference ref = run_scipy(script);
    ASSERT_EQ(ref.values.size(), cases.size() / 4 * 9) << ref.error.toStdString();
    for (std::size_t n = 0; n < cases.size() / 4; ++n) {
        AxisAngleDialog dialog;
        fill(&dialog, "editAxisX", cases[4 * n]);
        fill(&dialog, "editAxisY", cases[4 * n + 1]);
        fill(&dialog, "editAxisZ", cases[4 * n + 2]);
        fill(&dialog, "editAxisAngle", cases[4 * n + 3]);
        for (const char* t : { "editTx", "editTy", "editTz" }) {
            fill(&dialog, t, 0.5);
        }
        const Eigen::Affine3d t = dialog.getTransform();
        for (int k = 0; k < 9; ++k) {
            ASSERT_NEAR(t.linear()(k / 3, k % 3), ref.values[9 * n + k], 1e-12) << n;
        }
        AxisAngleDialog shown;
        shown.setTransform(t);
        // The typed axis has an arbitrary length but the matrix keeps just its direction, so the
        // dialog can show no more than the unit vector.
        const Eigen::Vector3d axis
            = Eigen::Vector3d(cases[4 * n], cases[4 * n + 1], cases[4 * n + 2]).normalized();
        EXPECT_NEAR(field(&shown, "editAxisAngle"), cases[4 * n + 3], 1e-9);
        EXPECT_NEAR(field(&shown, "editAxisX"), axis.x(), 1e-9);
        EXPECT_NEAR(field(&shown, "editAxisZ"), axis.z(), 1e-9);
    }

    // 200° about +Z is shown as 160° about -Z; the identity as 0° about X.
    AxisAngleDialog shown;
    Eigen::Affine3d turn = Eigen::Affine3d::Identity();
    turn.linear() = Eigen::AngleAxisd(200 * pose_pi / 180, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    shown.setTransform(turn);
    EXPECT_NEAR(field(&shown, "editAxisAngle"), 160, 1e-9);
    EXPECT_NEAR(field(&shown, "editAxisZ"), -1, 1e-12);
    shown.setTransform(Eigen::Affine3d::Identity());
    EXPECT_EQ(field(&shown, "editAxisX"), 1);
    EXPECT_EQ(field(&shown, "editAxisY"), 0);
    EXPECT_EQ(field(&shown, "editAxisAngle"), 0);
    EXPECT_EQ(field(&shown, "editTz"), 0);

    // An axis of length 2 is normalised, so the block stays a rotation; a zero axis is refused.
    fill(&shown, "editAxisX", 0);
    fill(&shown, "editAxisY", 0);
    fill(&shown, "editAxisZ", 2);
    fill(&shown, "editAxisAngle", 90);
    EXPECT_TRUE(pose_button(&shown, "okButton")->isEnabled());
    const Eigen::Matrix3d block = shown.getTransform().linear();
    EXPECT_LT((block - Eigen::AngleAxisd(pose_pi / 2, Eigen::Vector3d::UnitZ()).toRotationMatrix())
                  .cwiseAbs()
                  .maxCoeff(),
        1e-15);
    fill(&shown, "editAxisZ", 0);
    EXPECT_FALSE(pose_button(&shown, "okButton")->isEnabled());
    EXPECT_TRUE(pose_edit(&shown, "editAxisZ")->property("unreadable").toBool());
    // The square of 1e-300 underflows to 0, so a zero check on the squared length would refuse
    // this axis. It has a direction, if a very short one, and must be accepted.
    fill(&shown, "editAxisY", 1e-300);
    EXPECT_TRUE(pose_button(&shown, "okButton")->isEnabled());
}

// Each nested form opens from the current matrix and writes its result back on OK. Cancel must
// leave the sixteen cells exactly as they were, and the offset is untouched throughout.
TEST(Matrix4Dialog, EulerAndAxisAngleFormsReplaceTheMatrixOnlyOnOk)
{
    Matrix4Dialog dialog;
    auto* orders = dialog.findChild<QComboBox*>(QStringLiteral("rotation_order_box"));
    ASSERT_EQ(orders->count(), 6);
    EXPECT_EQ(orders->currentText(), QStringLiteral("ZXY"));
    EXPECT_EQ(orders->itemText(0), QStringLiteral("XYZ"));
    dialog.setPose(pose_of(rotation_z90_matrix(), { 1, 2, 3 }));
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));

    zkw_test::when_modal_shows<EulerDialog>([](EulerDialog* euler) {
        // In the order ZXY heading is the turn about Z, so the 90 degree matrix shows up in that
        // one field.
        EXPECT_NEAR(field(euler, "editHeading"), 90, 1e-12);
        fill(euler, "editHeading", 10);
        pose_button(euler, "cancelButton")->click();
    });
    pose_button(&dialog, "eulerButton")->click();
    EXPECT_EQ(shown_matrix(&dialog), rotation_z90_matrix());

    zkw_test::when_modal_shows<EulerDialog>([](EulerDialog* euler) {
        // Roll and pitch are already 0 for this matrix, so clearing heading leaves no rotation and
        // the result is the identity with 4 as its X translation.
        fill(euler, "editHeading", 0);
        fill(euler, "editTx", 4);
        pose_button(euler, "okButton")->click();
    });
    pose_button(&dialog, "eulerButton")->click();
    Eigen::Matrix4d expected = Eigen::Matrix4d::Identity();
    expected(0, 3) = 4;
    EXPECT_LT(max_difference(shown_matrix(&dialog), expected), 1e-15);

    zkw_test::when_modal_shows<AxisAngleDialog>([](AxisAngleDialog* axis) {
        // A matrix without a turn is shown with the axis (1, 0, 0), so X has to be cleared or the
        // axis would become (1, 0, 1). Setting Z first means the axis is not zero in between,
        // which the dialog would refuse.
        fill(axis, "editAxisZ", 1);
        fill(axis, "editAxisX", 0);
        fill(axis, "editAxisAngle", 90);
        pose_button(axis, "okButton")->click();
    });
    pose_button(&dialog, "axisAngleButton")->click();
    // Just the rotation block of the expected matrix is replaced: the translation of 4 from the
    // Euler step must come through the axis-angle form unchanged.
    expected.topLeftCorner<3, 3>() = rotation_z90_matrix().topLeftCorner<3, 3>();
    EXPECT_LT(max_difference(shown_matrix(&dialog), expected), 1e-15);
    EXPECT_EQ(dialog.getPoseFromUI().getGlobalReference().getOffset(), Eigen::Vector3d(1, 2, 3));
}

// The fields show digits grouped for the locale, while the copied text has no grouping and uses a
// point, so it can be read back under other locale settings.
TEST(OffsetWidget, ShowsSevenDigitOffsetsAndCopiesThemInTheCLocale)
{
    const QLocale saved;
    // The default locale is set before the widget is built so that the expected commas do not
    // depend on the machine. It applies to the whole process, which is why the old one is put back
    // at the end.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    OffsetWidget widget;
    widget.setOffset({ 4512345.125, 5398765.5, 312.25 });
    EXPECT_EQ(pose_edit(&widget, "editX")->text(), QStringLiteral("4,512,345.125"));
    EXPECT_TRUE(pose_edit(&widget, "editX")->isReadOnly());
    EXPECT_FALSE(pose_button(&widget, "pasteButton")->isEnabled());
    EXPECT_EQ(widget.getOffset(), Eigen::Vector3d(4512345.125, 5398765.5, 312.25));
    pose_button(&widget, "copyButton")->click();
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("4512345.125 5398765.5 312.25"));
    // Read-only stops the user but not setText. A field that cannot be read counts as 0 in the
    // offset, and the other two keep their values.
    pose_edit(&widget, "editY")->setText(QStringLiteral("north"));
    EXPECT_EQ(widget.getOffset(), Eigen::Vector3d(4512345.125, 0, 312.25));
    QLocale::setDefault(saved);
}

namespace {

// Records https addresses that would otherwise open in a browser. Qt calls open by its name
// through the meta-object system, so the class needs Q_OBJECT, open must stay a slot, and the
// generated moc file has to be included at the end of this source.
class HelpUrlCatcher : public QObject
{
    Q_OBJECT

public:
    HelpUrlCatcher() { QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "open"); }
    // The handler is registered for the whole process and points to this object, so it must be
    // removed before the object is gone.
    ~HelpUrlCatcher() override { QDesktopServices::unsetUrlHandler(QStringLiteral("https")); }
    QList<QUrl> urls;

public Q_SLOTS:
    void open(const QUrl& url) { urls.append(url); }
};

} // namespace

TEST(Matrix4Dialog, F1OpensThePoseAndOffsetSections)
{
    HelpUrlCatcher web;
    // The help system is a single shared instance that may already be set up, so it is initialised
    // only when it has no helper yet. The checks below use just the file name of the page and so
    // do not depend on the base address.
    if (!HelpSystem::Instance().helper()) {
        HelpSystem::Instance().initialize(HelpSystem::Online, "https://help.example.org/v1.0/", QString());
    }
    Matrix4Dialog dialog;
    // The offset widget has to be visible for this test, because the second key press is sent
    // straight to it.
    dialog.showGlobalPos(true);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    QTest::keyClick(&dialog, Qt::Key_F1);
    auto* offset = dialog.findChild<OffsetWidget*>();
    ASSERT_FALSE(offset->isHidden());
    QTest::keyClick(offset, Qt::Key_F1);
    // Exactly two addresses for two key presses also shows that F1 on the offset widget is not
    // answered a second time by the dialog around it.
    ASSERT_EQ(web.urls.size(), 2);
    EXPECT_EQ(web.urls[0].fileName(), QStringLiteral("PoseTransform.html"));
    EXPECT_EQ(web.urls[1].fileName(), QStringLiteral("OffsetWidget.html"));
}

#include "pose_editors_test.moc"
