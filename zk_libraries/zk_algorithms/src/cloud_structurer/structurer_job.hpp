#pragma once
// The jobs of the cloud structurer's job variant (internal to the library).
#include <zk_algorithms/cloud_structurer/cloud_structurer.hpp>

#include <W5Core/ProcessManager.h>

#include <cstdint>

namespace zk::algorithms {

// One share of the job variant's points: indexes k, k + J, k + 2J, ...
class structurer_job : public IJob
{
    Q_OBJECT

public:
    structurer_job(int index, cloud_structurer* structurer);
    ~structurer_job() override;

    void process() override;

private:
    std::int32_t m_index;
    cloud_structurer* m_structurer;
};

} // namespace zk::algorithms
