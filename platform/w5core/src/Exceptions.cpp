#include <W5Core/Exceptions.h>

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

} // namespace W5
