#pragma once
// The command that colours the clouds of the selected backpack survey from the survey's cameras.

#include <W5Db/Command.h>

#include <QtCore/QPointer>

class AmbrelSurveyItem;
class ColorizationFallbackDialog;
class QProgressDialog;

class AmbrelColorizeSurveyAction : public zk::Command_OnlyOne<AmbrelSurveyItem>
{
    Q_OBJECT
public:
    explicit AmbrelColorizeSurveyAction(const zk::ActionInfo& info, QObject* parent = nullptr);
    ~AmbrelColorizeSurveyAction() override;

    void run() override;

    // Null until the first run that got past the options dialog; hidden between runs.
    QProgressDialog* progressDialog() const;

private:
    // Steps 8 to 12: the colouriser on its worker thread while this thread handles events.
    void colorize(AmbrelSurveyItem* survey, ColorizationFallbackDialog& options);
    void closeProgress();

    QPointer<QProgressDialog> m_progress;
};
