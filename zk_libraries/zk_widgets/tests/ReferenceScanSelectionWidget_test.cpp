/*
 * Checks a widget with one row per scan, whose button shows the scan's role and changes it on a
 * click. The helpers find a row's button by object name, click it and join the button texts into
 * one string. The tests set constraint flags directly or click rows under a selection policy, then
 * compare the resulting flags of all rows. Two things decide what a click does: the policy, and
 * the old role stored for the row, which returns when the row gives up being a reference.
 */
#include "ReferenceScanSelectionWidget.h"

#include <QLabel>
#include <QTest>
#include <QToolButton>

#include "dialog_driver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using zk::registration::constraint_type;
using flags_type = zk::registration::constraint_flags;
using Policy = ReferenceScanSelectionWidget::SelectionPolicyOpts;

namespace {

constexpr flags_type M { constraint_type::MOVING_SCAN };
constexpr flags_type R { constraint_type::REFERENCE_SCAN };
constexpr flags_type U { constraint_type::SCAN_NOT_USED };

// The row must exist, since at() throws for an index out of range, and a negative row turns into a
// huge one. The button is found by its object name, so renaming it in the widget breaks these
// tests.
QToolButton* role_button(const ReferenceScanSelectionWidget& w, int row)
{
    return w.scanFrames()
        .at(static_cast<std::size_t>(row))
        ->findChild<QToolButton*>(QStringLiteral("regRoleButton"));
}

void click_row(const ReferenceScanSelectionWidget& w, int row)
{
    QTest::mouseClick(role_button(w, row), Qt::LeftButton);
}

// Each text is followed by a semicolon, the last one too, so two moving rows give "Moving
// scan;Moving scan;".
std::string roles_text(const ReferenceScanSelectionWidget& w)
{
    std::string text;
    for (int i = 0; i < static_cast<int>(w.scanFrames().size()); ++i) {
        text += role_button(w, i)->text().toStdString() + ";";
    }
    return text;
}

struct click_case
{
    const char* name;
    // Policy bits joined by |, where 0 stands for the single-reference policy. It is an int so
    // that the table can combine the bits before they are turned into Policy.
    int policy;
    std::vector<flags_type> start;
    // Row indices in click order; repeating an index moves the same row on by another step, as {
    // 0, 0 } does.
    std::vector<int> clicks;
    std::vector<flags_type> expected;
};

} // namespace

TEST(ReferenceScanSelectionWidget, StartsWithMovingRowsAndNoReference)
{
    ReferenceScanSelectionWidget empty({});
    EXPECT_TRUE(empty.scanFrames().empty());
    EXPECT_EQ(empty.referenceScanIndex(), -1);
    EXPECT_TRUE(empty.registrationConstraints().empty());

    ReferenceScanSelectionWidget w({ QStringLiteral("scan a"), QStringLiteral("scan b") });
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    EXPECT_EQ(roles_text(w), "Moving scan;Moving scan;");
    EXPECT_EQ(w.referenceScanIndex(), -1);
    EXPECT_EQ(role_button(w, 0)->property("ScanMode").toString(), QStringLiteral("MovingScan"));
    const auto labels = w.findChildren<QLabel*>(QStringLiteral("scanLabel"));
    ASSERT_EQ(labels.size(), 2);
    EXPECT_EQ(labels[1]->text(), QStringLiteral("scan b"));
    // The picture is written only when the variable is set, and its value is the folder to write
    // to.
    if (qEnvironmentVariableIsSet("REGISTRATION_SHOTS")) {
        w.grab().save(
            qEnvironmentVariable("REGISTRATION_SHOTS") + QStringLiteral("/reference_scan_selection.png"));
    }
}

TEST(ReferenceScanSelectionWidget, ButtonTextsFollowTheFirstRoleBitAndExtraBitsHideTheReference)
{
    ReferenceScanSelectionWidget w({ "a", "b", "c", "d" });
    const flags_type fixed_vertical { constraint_type::FIXED_VERTICAL };
    // Row 0 still reads "Reference scan", but its extra bit keeps it from counting as the
    // reference, so the index below is -1. Row 2 has no role bit at all, so its text comes from
    // the constraint and its mode is "Other".
    w.setRegistrationConstraints({ R | fixed_vertical, M | flags_type(constraint_type::FIXED_TRANSLATION),
        flags_type(constraint_type::CONSTRAINED_TRANSLATION), U });
    EXPECT_EQ(roles_text(w), "Reference scan;Moving scan;Constrained origin;Scan not used;");
    EXPECT_EQ(role_button(w, 2)->property("ScanMode").toString(), QStringLiteral("Other"));
    EXPECT_EQ(role_button(w, 3)->property("ScanMode").toString(), QStringLiteral("UnusedScan"));
    EXPECT_EQ(w.referenceScanIndex(), -1);
    w.setReferenceScanIndex(2);
    EXPECT_EQ(w.referenceScanIndex(), 2);

    // A vector of the wrong length changes nothing.
    const auto before = w.registrationConstraints();
    w.setRegistrationConstraints({ M, M, M });
    EXPECT_EQ(w.registrationConstraints(), before);
}

TEST(ReferenceScanSelectionWidget, OldRolesAreStoredWithoutShowingAndComeBackWithTheRow)
{
    ReferenceScanSelectionWidget w({ "a", "b" });
    // Both rows become references at once below, and a click must turn one back without passing
    // the reference to another row; this policy allows both.
    w.setSelectionPolicy(Policy(ReferenceScanSelectionWidget::MULTIPLE_REFERENCES));
    const flags_type fixed = M | flags_type(constraint_type::FIXED_TRANSLATION);
    w.setOldConstraintsToAllFrames(fixed);
    EXPECT_EQ(roles_text(w), "Moving scan;Moving scan;");
    w.setConstraintsToAllFrames(R);
    click_row(w, 0);
    // The moving role was current when the reference was set, so it replaced the stored one.
    EXPECT_EQ(w.registrationConstraint(0), M);
    // Now that both rows are references, storing the old role again is not overwritten, so the
    // click on row 1 brings back both bits of fixed.
    w.setOldConstraintsToAllFrames(fixed);
    click_row(w, 1);
    EXPECT_EQ(w.registrationConstraint(1), fixed);
}

TEST(ReferenceScanSelectionWidget, ClicksChangeRolesAsThePolicySays)
{
    const int single = 0;
    const int not_used = ReferenceScanSelectionWidget::SCANS_NOT_USED;
    const int multiple = ReferenceScanSelectionWidget::MULTIPLE_REFERENCES;
    const int none = ReferenceScanSelectionWidget::NO_REFERENCES;
    const int frozen = ReferenceScanSelectionWidget::NO_INTERACTION;
    // With unused scans allowed, a moving row goes to not used, then to reference, then back to
    // moving, as the cases with one, two and three clicks on row 0 show. Under a single reference
    // a new one demotes the former: { R, U, M } with a click on row 1 gives { M, R, M }. The
    // no-interaction bit overrides the other bits.
    const std::vector<click_case> cases = {
        { "single: moving row takes the reference", single, { R, M, M }, { 1 }, { M, R, M } },
        { "single: the last reference passes to the first row", single, { M, M, R }, { 2 }, { R, M, M } },
        { "single: the only scan stays reference", single, { R }, { 0 }, { R } },
        { "single: first reference from none", single, { M, M }, { 0 }, { R, M } },
        { "single+unused: moving, not used, reference, moving", not_used, { M, M }, { 0 }, { U, M } },
        { "single+unused: not used becomes reference", not_used, { M, M }, { 0, 0 }, { R, M } },
        { "single+unused: reference goes back", not_used, { M, M }, { 0, 0, 0 }, { M, M } },
        { "single+unused: new reference demotes the former", not_used, { R, U, M }, { 1 }, { M, R, M } },
        { "multiple: moving becomes reference", multiple, { R, M }, { 1 }, { R, R } },
        { "multiple: reference goes back", multiple, { R, M }, { 0 }, { M, M } },
        { "multiple: not used becomes reference", multiple, { U, M }, { 0 }, { R, M } },
        { "multiple+unused: moving becomes not used", multiple | not_used, { R, M }, { 1 }, { R, U } },
        { "multiple+unused: not used becomes reference", multiple | not_used, { R, M }, { 1, 1 }, { R, R } },
        { "none+unused: moving becomes not used", none | not_used, { M, M }, { 1 }, { M, U } },
        { "none+unused: not used goes back", none | not_used, { M, M }, { 1, 1 }, { M, M } },
        { "none+unused: a reference click is ignored", none | not_used, { R, M }, { 0 }, { R, M } },
        { "none alone: nothing changes", none, { M, M }, { 0, 1 }, { M, M } },
        { "frozen: nothing changes", frozen, { R, M }, { 0, 1 }, { R, M } },
        { "frozen with every other bit", frozen | not_used | multiple, { R, M, U }, { 0, 1, 2 },
            { R, M, U } },
    };
    for (const click_case& c : cases) {
        SCOPED_TRACE(c.name);
        QStringList names;
        // There must be as many names as start roles, because the widget ignores a constraint
        // vector of another length and the case would then start from moving rows.
        for (std::size_t i = 0; i < c.start.size(); ++i) {
            names << QStringLiteral("scan %1").arg(i);
        }
        ReferenceScanSelectionWidget w(names);
        w.setRegistrationConstraints(c.start);
        w.setSelectionPolicy(Policy(c.policy));
        EXPECT_EQ(w.selectionPolicy(), Policy(c.policy));
        // The window is shown and exposed first, so that the simulated clicks reach a visible
        // button as they would for a user.
        w.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
        for (int row : c.clicks) {
            click_row(w, row);
        }
        EXPECT_EQ(w.registrationConstraints(), c.expected);
    }
}
