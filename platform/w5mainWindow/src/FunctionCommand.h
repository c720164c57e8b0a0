#pragma once
// A command of the main window that runs a function and needs no project selection.
#include <W5Db/Command.h>

#include <functional>
#include <utility>

namespace w5mw {

class function_command : public zk::Command
{
public:
    function_command(const zk::ActionInfo& info, std::function<void()> fn)
        : zk::Command(info)
        , m_fn(std::move(fn))
    { }
    void run() override { m_fn(); }

private:
    std::function<void()> m_fn;
};

} // namespace w5mw
