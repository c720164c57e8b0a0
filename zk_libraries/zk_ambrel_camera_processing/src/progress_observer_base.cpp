/*
 * Copies and moves an observer by loading the cancel flag from one object and storing it in the
 * other, since an atomic has no copy or move of its own.
 */
#include <zk_ambrel_camera_processing/progress_observer_base.hpp>

namespace zk::ambrel_camera_processing {

progress_observer_base::progress_observer_base(const progress_observer_base& other)
    : cancel_requested(other.cancel_requested.load())
{ }

// Same as a copy: the source keeps its flag.
progress_observer_base::progress_observer_base(progress_observer_base&& other) noexcept
    : cancel_requested(other.cancel_requested.load())
{ }

progress_observer_base& progress_observer_base::operator=(const progress_observer_base& other)
{
    cancel_requested = other.cancel_requested.load();
    return *this;
}

progress_observer_base& progress_observer_base::operator=(progress_observer_base&& other) noexcept
{
    cancel_requested = other.cancel_requested.load();
    return *this;
}

progress_observer_base::~progress_observer_base() = default;

} // namespace zk::ambrel_camera_processing
