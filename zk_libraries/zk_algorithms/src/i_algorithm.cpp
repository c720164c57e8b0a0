/*
 * Keeps the thread an algorithm is given, falling back on W5::System::instance() for none or null.
 */
#include <zk_algorithms/i_algorithm.hpp>

#include <W5Core/Thread.h>

namespace zk::algorithms {

i_algorithm::i_algorithm()
    : i_algorithm(nullptr)
{ }

i_algorithm::i_algorithm(W5Thread* thread)
    : m_thread(thread != nullptr ? thread : W5::System::instance())
{ }

i_algorithm::~i_algorithm() = default;

} // namespace zk::algorithms
