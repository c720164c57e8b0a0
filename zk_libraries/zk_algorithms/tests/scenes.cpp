/*
 * Changes the global Qt thread pool's maximum for an object's lifetime, saving the old value first
 * and restoring it on destruction.
 */
#include "scenes.hpp"

#include <QThreadPool>

namespace zk::algorithms::testing {

thread_limit::thread_limit(int threads)
    : m_previous(QThreadPool::globalInstance()->maxThreadCount())
{
    QThreadPool::globalInstance()->setMaxThreadCount(threads);
}

thread_limit::~thread_limit()
{
    QThreadPool::globalInstance()->setMaxThreadCount(m_previous);
}

} // namespace zk::algorithms::testing
