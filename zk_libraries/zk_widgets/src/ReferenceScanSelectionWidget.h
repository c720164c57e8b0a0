#pragma once

#include <zk_widgets/zk_widgets_export.h>

#include <zk_algorithms/registration/constraint_type.hpp>

#include <QFrame>
#include <QScrollArea>
#include <QStringList>

#include <vector>

class QLabel;
class QToolButton;
class ReferenceScanSelectionWidget;

// The role button of one scan; keeps the scan's constraint flags and its last ordinary role.
class RScanFrame : public QFrame
{
    Q_OBJECT

public:
    using flags_type = zk::registration::constraint_flags;

    explicit RScanFrame(ReferenceScanSelectionWidget* owner);

    flags_type regConstraints() const { return m_constraints; }
    void setRegConstraints(flags_type value);
    // The role a scan goes back to; never a reference or not-used role.
    void setOldConstraints(flags_type value);
    flags_type oldConstraints() const { return _oldConstraints; }

    int index() const { return m_index; }
    void setIndex(int index) { m_index = index; }

private Q_SLOTS:
    void on_regRoleButton_clicked();

private:
    friend class ReferenceScanSelectionWidget;
    void refreshButton();

    QToolButton* regRoleButton = nullptr;
    int m_index = -1;
    flags_type m_constraints { zk::registration::constraint_type::MOVING_SCAN };
    flags_type _oldConstraints { zk::registration::constraint_type::MOVING_SCAN };
    ReferenceScanSelectionWidget* m_owner = nullptr;
};

// The name of one scan.
class RScanLabel : public QFrame
{
public:
    explicit RScanLabel(QWidget* parent = nullptr);
    QLabel* scanLabel = nullptr;
};

// Reacts to a click on a role button according to a selection policy.
class RScanFrameHandler
{
public:
    explicit RScanFrameHandler(ReferenceScanSelectionWidget* widget)
        : m_widget(widget)
    { }
    virtual ~RScanFrameHandler() = default;
    virtual void regRoleButtonClicked(RScanFrame* frame) = 0;

protected:
    ReferenceScanSelectionWidget* m_widget = nullptr;
};

// A scrollable list of the scans of a registration, each with a button that changes its role.
class ZK_WIDGETS_EXPORT ReferenceScanSelectionWidget : public QScrollArea
{
public:
    using flags_type = zk::registration::constraint_flags;

    enum SelectionPolicyOpt {
        MULTIPLE_REFERENCES = 1,
        SCANS_NOT_USED = 2,
        NO_INTERACTION = 4,
        NO_REFERENCES = 8,
    };
    Q_DECLARE_FLAGS(SelectionPolicyOpts, SelectionPolicyOpt)

    explicit ReferenceScanSelectionWidget(const QStringList& scanNames, QWidget* parent = nullptr);
    ~ReferenceScanSelectionWidget() override;

    // First row whose flags are exactly the reference role; -1 when none.
    int referenceScanIndex() const;
    flags_type registrationConstraint(int index) const;
    std::vector<flags_type> registrationConstraints() const;
    // Ignored unless there is one entry per row.
    void setRegistrationConstraints(std::vector<flags_type> constraints);
    void setReferenceScanIndex(int index);
    void setConstraintsToAllFrames(flags_type value);
    void setOldConstraintsToAllFrames(flags_type value);
    void setSelectionPolicy(const SelectionPolicyOpts& policy);

    SelectionPolicyOpts selectionPolicy() const { return m_policy; }
    const std::vector<RScanFrame*>& scanFrames() const { return m_frames; }

private:
    friend class RScanFrame;

    std::vector<RScanFrame*> m_frames;
    SelectionPolicyOpts m_policy;
    RScanFrameHandler* _handler = nullptr;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(ReferenceScanSelectionWidget::SelectionPolicyOpts)
