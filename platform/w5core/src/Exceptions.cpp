#include <W5Core/Exceptions.h>
#include <W5Core/ReasonSentence.h>

namespace W5 {

ProcessCancelException::ProcessCancelException()
    : ProcessCancelException(QStringLiteral("Process canceled"))
{ }

ProcessCancelException::ProcessCancelException(const QString& message)
    : m_message(message)
    , m_utf8(message.toStdString())
{ }

const char* ProcessCancelException::what() const noexcept
{
    return m_utf8.c_str();
}

QString ProcessCancelException::message() const
{
    return m_message;
}

StopRequested::StopRequested()
    : std::runtime_error("Stop requested")
{ }

StopRequested::~StopRequested() = default;

QString reasonSentence(const QString& where, const QString& reason, const QString& form)
{
    const QString r = reason.trimmed();
    const bool ended
        = r.endsWith(QLatin1Char('.')) || r.endsWith(QLatin1Char('!')) || r.endsWith(QLatin1Char('?'));
    QString f = form;
    if (ended && f.endsWith(QLatin1String("%2.")))
        f.chop(1);
    return f.arg(where, r);
}

} // namespace W5
