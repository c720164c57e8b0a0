/*
 * Shows one row per scan, a name label beside a button for the scan's registration role, and turns
 * clicks into role changes. A click travels from the frame to the owner's current handler, which
 * applies the rules of the selection policy and writes the result back through
 * setRegConstraints(). Changing the policy swaps the handler and leaves the rows as they are. Each
 * frame also remembers its last ordinary constraints, so that a scan leaving the reference or
 * unused role can return to what it was before.
 */
#include "ReferenceScanSelectionWidget.h"

#include "form_naming.h"
#include "zk_widgets_log.h"

#include <zk_utils/release_assert.hpp>

#include <QCoreApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QSpacerItem>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

using zk::registration::constraint_type;
using zk::utils::assertion_kind;
using zkw_form::named;
using flags_type = zk::registration::constraint_flags;

namespace {

// Ordinary means neither reference nor unused, whatever other bits are set. Only such values may
// be remembered as old constraints.
bool is_ordinary(flags_type f)
{
    return !f.test(constraint_type::REFERENCE_SCAN) && !f.test(constraint_type::SCAN_NOT_USED);
}

// Compares the whole value: a reference bit combined with another bit does not match here,
// although the handlers' test() on a clicked frame would accept it.
bool is_exact_reference(flags_type f)
{
    return f == flags_type(constraint_type::REFERENCE_SCAN);
}

// Called on frames that are reference or unused, so setRegConstraints() does not overwrite the
// remembered value while restoring it.
void go_back(RScanFrame* frame)
{
    frame->setRegConstraints(frame->oldConstraints());
}

// Ignores clicks. It serves the no-interaction policy and also the one with neither references nor
// unused scans, where a click has no other role to offer.
class NoInteractionFrameHandler : public RScanFrameHandler
{
public:
    using RScanFrameHandler::RScanFrameHandler;
    void regRoleButtonClicked(RScanFrame*) override { }
};

class NoReferencesScansNotUsedOnHandler : public RScanFrameHandler
{
public:
    using RScanFrameHandler::RScanFrameHandler;
    void regRoleButtonClicked(RScanFrame* frame) override
    {
        // A reference left among the rows under this policy is the caller's mistake; one click on it
        // must not end the program.
        if (frame->regConstraints().test(constraint_type::REFERENCE_SCAN)) {
            ZKW_LOG(warning,
                QStringLiteral("A reference scan cannot change its role when no references are allowed."));
            return;
        }
        // Toggles between unused and the remembered ordinary constraints.
        if (frame->regConstraints().test(constraint_type::SCAN_NOT_USED)) {
            go_back(frame);
        } else {
            frame->setRegConstraints(constraint_type::SCAN_NOT_USED);
        }
    }
};

// Toggles each row on its own without looking at the others, so any number of references,
// including none, can result.
class MultRefScansNotUsedOffHandler : public RScanFrameHandler
{
public:
    using RScanFrameHandler::RScanFrameHandler;
    void regRoleButtonClicked(RScanFrame* frame) override
    {
        if (frame->regConstraints().test(constraint_type::REFERENCE_SCAN)) {
            go_back(frame);
        } else {
            frame->setRegConstraints(constraint_type::REFERENCE_SCAN);
        }
    }
};

// Cycles a row through ordinary, unused, reference and back to its ordinary constraints,
// independently of the other rows.
class MultRefScansNotUsedOnHandler : public RScanFrameHandler
{
public:
    using RScanFrameHandler::RScanFrameHandler;
    void regRoleButtonClicked(RScanFrame* frame) override
    {
        if (frame->regConstraints().test(constraint_type::REFERENCE_SCAN)) {
            go_back(frame);
        } else if (frame->regConstraints().test(constraint_type::SCAN_NOT_USED)) {
            frame->setRegConstraints(constraint_type::REFERENCE_SCAN);
        } else {
            frame->setRegConstraints(constraint_type::SCAN_NOT_USED);
        }
    }
};

// Uses the same cycle of ordinary, unused and reference, but a row that becomes the reference
// first sends the existing one back to its ordinary constraints. Clicking the reference itself
// leaves the list without one.
class SingleRefScansNotUsedOnHandler : public RScanFrameHandler
{
public:
    using RScanFrameHandler::RScanFrameHandler;
    void regRoleButtonClicked(RScanFrame* frame) override
    {
        if (frame->regConstraints().test(constraint_type::REFERENCE_SCAN)) {
            go_back(frame);
        } else if (frame->regConstraints().test(constraint_type::SCAN_NOT_USED)) {
            for (RScanFrame* other : m_widget->scanFrames()) {
                if (is_exact_reference(other->regConstraints())) {
                    go_back(other);
                }
            }
            frame->setRegConstraints(constraint_type::REFERENCE_SCAN);
        } else {
            frame->setRegConstraints(constraint_type::SCAN_NOT_USED);
        }
    }
};

// Moves the reference role between rows instead of removing it: clicking the reference hands the
// role to the next row, and clicking another row makes the two trade places.
class SingleRefScansNotUsedOffHandler : public RScanFrameHandler
{
public:
    using RScanFrameHandler::RScanFrameHandler;
    void regRoleButtonClicked(RScanFrame* frame) override
    {
        const auto& frames = m_widget->scanFrames();
        if (frame->regConstraints().test(constraint_type::REFERENCE_SCAN)) {
            go_back(frame);
            // The last row wraps to the first: with three rows, index 2 gives (2 + 1) % 3 = 0.
            // With a single row the next one is the row itself, so going back must come before
            // this assignment for it to end as the reference again.
            const auto next = static_cast<std::size_t>(frame->index() + 1) % frames.size();
            frames[next]->setRegConstraints(constraint_type::REFERENCE_SCAN);
            return;
        }
        // The search has to finish before the clicked frame becomes a reference, or it could find
        // that frame instead of the previous one.
        RScanFrame* reference = nullptr;
        for (RScanFrame* other : frames) {
            if (is_exact_reference(other->regConstraints())) {
                reference = other;
                break;
            }
        }
        frame->setRegConstraints(constraint_type::REFERENCE_SCAN);
        if (reference) {
            // Reads the old constraints only after the clicked frame has changed, because that
            // change is what stores them. If row 0 is the reference and row 2 is moving, a click
            // on row 2 makes it the reference and row 0 moving.
            reference->setRegConstraints(frame->oldConstraints());
        }
    }
};

// The context must stay equal to the one in the QT_TRANSLATE_NOOP entries of refreshButton(), or
// the translations are not found.
QString frame_text(const char* text)
{
    return QCoreApplication::translate("RScanFrame", text);
}

} // namespace

RScanFrame::RScanFrame(ReferenceScanSelectionWidget* owner)
    : m_owner(owner)
{
    setObjectName(QStringLiteral("RScanFrame"));
    auto* layout = named(new QHBoxLayout(this), "horizontalLayout");
    layout->setSpacing(1);
    layout->setContentsMargins(1, 1, 1, 1);
    layout->addItem(new QSpacerItem(0, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
    regRoleButton = named(new QToolButton(this), "regRoleButton");
    layout->addWidget(regRoleButton);
    layout->addItem(new QSpacerItem(0, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
    // Connects on_regRoleButton_clicked() by matching the child's object name, so the button must
    // already exist, and renaming only the button or only the slot would leave clicks unconnected.
    QMetaObject::connectSlotsByName(this);
}

void RScanFrame::setRegConstraints(flags_type value)
{
    // Remembers the value being left only if it is ordinary. Going from moving to unused to
    // reference therefore still keeps moving as the value to return to.
    if (is_ordinary(m_constraints)) {
        _oldConstraints = m_constraints;
    }
    // Both assertions check the remembered value, not the new one, which may well be reference or
    // unused.
    ZK_RELEASE_ASSERT(
        (_oldConstraints.test(constraint_type::REFERENCE_SCAN)) == false, assertion_kind::precondition);
    ZK_RELEASE_ASSERT(
        (_oldConstraints.test(constraint_type::SCAN_NOT_USED)) == false, assertion_kind::precondition);
    m_constraints = value;
    refreshButton();
}

// Changes only what a later return restores; the current role and the button stay the same. If the
// current constraints are ordinary, the next setRegConstraints() replaces this value with them.
void RScanFrame::setOldConstraints(flags_type f)
{
    ZK_RELEASE_ASSERT((f.test(constraint_type::REFERENCE_SCAN)) == false, assertion_kind::precondition);
    ZK_RELEASE_ASSERT((f.test(constraint_type::SCAN_NOT_USED)) == false, assertion_kind::precondition);
    _oldConstraints = f;
}

void RScanFrame::refreshButton()
{
    struct role
    {
        constraint_type bit;
        const char* text;
        const char* mode;
    };
    // Order is precedence, since the loop stops at the first bit that is set: a value with both
    // the reference and the moving bit is shown as "Reference scan". If none matches, the button
    // keeps its previous text and mode.
    static constexpr role roles[] = {
        { constraint_type::REFERENCE_SCAN, QT_TRANSLATE_NOOP("RScanFrame", "Reference scan"),
            "ReferenceScan" },
        { constraint_type::MOVING_SCAN, QT_TRANSLATE_NOOP("RScanFrame", "Moving scan"), "MovingScan" },
        { constraint_type::SCAN_NOT_USED, QT_TRANSLATE_NOOP("RScanFrame", "Scan not used"), "UnusedScan" },
        { constraint_type::FIXED_TRANSLATION, QT_TRANSLATE_NOOP("RScanFrame", "Fixed origin"), "Other" },
        { constraint_type::CONSTRAINED_TRANSLATION, QT_TRANSLATE_NOOP("RScanFrame", "Constrained origin"),
            "Other" },
    };
    for (const role& r : roles) {
        if (m_constraints.test(r.bit)) {
            regRoleButton->setText(frame_text(r.text));
            regRoleButton->setProperty("ScanMode", QString::fromLatin1(r.mode));
            break;
        }
    }
    // Qt does not re-evaluate style sheet rules when a dynamic property changes; the unpolish and
    // polish pair makes rules that select on ScanMode take effect.
    regRoleButton->style()->unpolish(regRoleButton);
    regRoleButton->style()->polish(regRoleButton);
}

void RScanFrame::on_regRoleButton_clicked()
{
    // The handler is looked up at each click, so a new policy applies to existing rows at once and
    // no frame holds a pointer to a deleted handler.
    m_owner->_handler->regRoleButtonClicked(this);
}

RScanLabel::RScanLabel(QWidget* parent)
    : QFrame(parent)
{
    setObjectName(QStringLiteral("RScanLabel"));
    auto* layout = named(new QHBoxLayout(this), "horizontalLayout");
    layout->setSpacing(1);
    layout->setContentsMargins(1, 1, 1, 1);
    scanLabel = named(new QLabel(this), "scanLabel");
    layout->addWidget(scanLabel);
    layout->addItem(new QSpacerItem(40, 10, QSizePolicy::Expanding, QSizePolicy::Minimum));
}

// Starts with the policy of a single reference and no unused scans, and creates one row per name
// in list order. No row is made the reference here.
ReferenceScanSelectionWidget::ReferenceScanSelectionWidget(const QStringList& scanNames, QWidget* parent)
    : QScrollArea(parent)
    , _handler(new SingleRefScansNotUsedOffHandler(this))
{
    setWidgetResizable(true);
    auto* content = new QWidget();
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    auto* container = new QWidget(content);
    auto* grid = new QGridLayout(container);
    grid->setSpacing(1);
    grid->setContentsMargins(1, 1, 1, 1);
    column->addWidget(container);
    // The expanding spacer takes up the spare height and keeps the rows together at the top.
    column->addItem(new QSpacerItem(20, 320, QSizePolicy::Minimum, QSizePolicy::Expanding));

    for (int i = 0; i < scanNames.size(); ++i) {
        auto* label = new RScanLabel();
        label->scanLabel->setText(scanNames[i]);
        auto* frame = new RScanFrame(this);
        frame->setIndex(i);
        // Gives the button its first text and mode, which otherwise would appear only with the
        // first setRegConstraints().
        frame->refreshButton();
        grid->addWidget(label, i, 0);
        grid->addWidget(frame, i, 1);
        // The position in m_frames equals the grid row and the frame's index; the handler that
        // passes the reference to the next row depends on this.
        m_frames.push_back(frame);
    }
    // The scroll area takes ownership of the content and, through the layouts, of the labels and
    // frames; m_frames merely points to them.
    setWidget(content);
}

ReferenceScanSelectionWidget::~ReferenceScanSelectionWidget()
{
    delete _handler;
}

int ReferenceScanSelectionWidget::referenceScanIndex() const
{
    // Returns the first row whose value is exactly the reference flag, so with several references
    // the later ones are not reported; -1 means there is none.
    for (std::size_t i = 0; i < m_frames.size(); ++i) {
        if (is_exact_reference(m_frames[i]->regConstraints())) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

flags_type ReferenceScanSelectionWidget::registrationConstraint(int index) const
{
    // The index must name an existing row; the -1 that referenceScanIndex() returns for no
    // reference does not qualify.
    return m_frames.at(static_cast<std::size_t>(index))->regConstraints();
}

std::vector<flags_type> ReferenceScanSelectionWidget::registrationConstraints() const
{
    std::vector<flags_type> result;
    result.reserve(m_frames.size());
    for (const RScanFrame* frame : m_frames) {
        result.push_back(frame->regConstraints());
    }
    return result;
}

void ReferenceScanSelectionWidget::setRegistrationConstraints(std::vector<flags_type> constraints)
{
    // All or nothing: for three rows, a list of two values changes no row at all.
    if (constraints.empty() || constraints.size() != m_frames.size()) {
        return;
    }
    for (std::size_t i = 0; i < m_frames.size(); ++i) {
        m_frames[i]->setRegConstraints(constraints[i]);
    }
}

void ReferenceScanSelectionWidget::setReferenceScanIndex(int index)
{
    // Touches only the given row; the other rows keep their constraints, unlike a click under a
    // single-reference policy.
    m_frames.at(static_cast<std::size_t>(index))->setRegConstraints(constraint_type::REFERENCE_SCAN);
}

void ReferenceScanSelectionWidget::setConstraintsToAllFrames(flags_type value)
{
    for (RScanFrame* frame : m_frames) {
        frame->setRegConstraints(value);
    }
}

void ReferenceScanSelectionWidget::setOldConstraintsToAllFrames(flags_type value)
{
    // Sets what every row returns to when it stops being reference or unused, without changing
    // what is displayed.
    for (RScanFrame* frame : m_frames) {
        frame->setOldConstraints(value);
    }
}

// Picks the click handler by precedence: no interaction beats everything else, then no references,
// then multiple references, and a single reference is what remains. Existing roles are not adapted
// to the new policy, so the caller sets suitable constraints itself.
void ReferenceScanSelectionWidget::setSelectionPolicy(const SelectionPolicyOpts& sp)
{
    ZK_RELEASE_ASSERT(!((sp & MULTIPLE_REFERENCES) && (sp & NO_REFERENCES)), assertion_kind::precondition);
    m_policy = sp;
    delete _handler;
    // Cleared so that the closing assertion catches a branch that creates no handler, rather than
    // passing on the deleted pointer.
    _handler = nullptr;
    if (sp & NO_INTERACTION) {
        _handler = new NoInteractionFrameHandler(this);
    } else if (sp & NO_REFERENCES) {
        if (sp & SCANS_NOT_USED) {
            _handler = new NoReferencesScansNotUsedOnHandler(this);
        } else {
            _handler = new NoInteractionFrameHandler(this);
        }
    } else if (sp & MULTIPLE_REFERENCES) {
        if (sp & SCANS_NOT_USED) {
            _handler = new MultRefScansNotUsedOnHandler(this);
        } else {
            _handler = new MultRefScansNotUsedOffHandler(this);
        }
    } else if (sp & SCANS_NOT_USED) {
        _handler = new SingleRefScansNotUsedOnHandler(this);
    } else {
        _handler = new SingleRefScansNotUsedOffHandler(this);
    }
    ZK_RELEASE_ASSERT(_handler, assertion_kind::postcondition);
}
