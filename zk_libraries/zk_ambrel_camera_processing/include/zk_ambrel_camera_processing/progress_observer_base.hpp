#pragma once
#include <zk_ambrel_camera_processing/zk_ambrel_camera_processing_export.h>

#include <atomic>

namespace zk::ambrel_camera_processing {

// Follows the filtering job: progress in percent on the job's thread, and a flag that any thread may
// set to ask the job to stop after the batch it is on.
class ZK_AMBREL_CAMERA_PROCESSING_EXPORT progress_observer_base
{
public:
    progress_observer_base() = default;
    progress_observer_base(const progress_observer_base& other);
    progress_observer_base(progress_observer_base&& other) noexcept;
    progress_observer_base& operator=(const progress_observer_base& other);
    progress_observer_base& operator=(progress_observer_base&& other) noexcept;
    virtual ~progress_observer_base();

    virtual void progress(int percent) = 0;

    std::atomic<bool> cancel_requested { false };
};

} // namespace zk::ambrel_camera_processing
