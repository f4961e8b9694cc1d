// What a driver's compiler made of a pipeline: per executable (a program as the
// GPU runs it, with what the driver inlined into it), its statistics as the
// driver names them (VK_KHR_pipeline_executable_properties). Read only from a
// pipeline made with VK_PIPELINE_CREATE_CAPTURE_STATISTICS_BIT_KHR on a device
// that enabled the extension (BringUpOptions::compileOnly).
#pragma once

#include <string>
#include <vector>

#include "gpu/context.h"

struct ExecutableStatistic {
    std::string name;  // the driver's: "VGPRs", "Instructions", ...
    double value = 0;  // integers and booleans as numbers
};

struct PipelineExecutable {
    std::string name;         // the driver's, e.g. "raygen"
    VkShaderStageFlags stages = 0;
    uint32_t subgroupSize = 0;
    std::vector<ExecutableStatistic> statistics;

    // The statistic of that name; fallback when the driver reports none.
    double statistic(const std::string& statisticName, double fallback = -1) const;
};

// Every executable of the pipeline, in the driver's order. Throws StartupError
// when the device cannot report them.
std::vector<PipelineExecutable> pipelineExecutables(const GpuContext& gpu, VkPipeline pipeline);
