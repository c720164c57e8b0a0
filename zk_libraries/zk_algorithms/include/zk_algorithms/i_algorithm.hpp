#pragma once
#include <zk_algorithms/zk_algorithms_export.h>

class W5Thread;

namespace zk::algorithms {

// Base of the legacy algorithms, hosted by a W5Thread that shows their progress and carries the
// user's cancel request. Without a thread the core's system object takes its place, so progress
// still reaches the status bar and a cancel is never seen. Each derived class declares its own
// non-virtual `process`.
class ZK_ALGORITHMS_EXPORT i_algorithm
{
public:
    i_algorithm();
    explicit i_algorithm(W5Thread* thread);
    virtual ~i_algorithm();

    // Never null.
    W5Thread* hosting_thread() const { return m_thread; }

protected:
    W5Thread* m_thread;
};

} // namespace zk::algorithms
