/*
 * Asks the driver for a pipeline's executables and their statistics, and copies the answers into
 * plain structs that outlive the Vulkan query arrays. pipelineExecutables makes each query twice,
 * first for the count and then for the data, and passes each raw statistic through statisticValue
 * so that its tagged union becomes one double. The numbers are then looked up by name with
 * PipelineExecutable::statistic.
 */
#include "gpu/pipeline_statistics.h"

// Linear search for an exact, case-sensitive name; if a name occurs twice the first entry wins.
// With the default fallback of -1 a missing statistic stays distinct from a reported 0.
double PipelineExecutable::statistic(const std::string& statisticName, double fallback) const {
    for (const ExecutableStatistic& s : statistics)
        if (s.name == statisticName) return s.value;
    return fallback;
}

namespace {

// The format tells which union member holds the value. Integers beyond 2^53 may be rounded by the
// conversion to double, and an unknown format gives 0.
double statisticValue(const VkPipelineExecutableStatisticKHR& s) {
    switch (s.format) {
    case VK_PIPELINE_EXECUTABLE_STATISTIC_FORMAT_BOOL32_KHR: return s.value.b32 ? 1.0 : 0.0;
    case VK_PIPELINE_EXECUTABLE_STATISTIC_FORMAT_INT64_KHR: return double(s.value.i64);
    case VK_PIPELINE_EXECUTABLE_STATISTIC_FORMAT_UINT64_KHR: return double(s.value.u64);
    case VK_PIPELINE_EXECUTABLE_STATISTIC_FORMAT_FLOAT64_KHR: return s.value.f64;
    default: return 0.0;
    }
}

} // namespace

std::vector<PipelineExecutable> pipelineExecutables(const GpuContext& gpu, VkPipeline pipeline) {
    if (!gpu.vkGetPipelineExecutablePropertiesKHR || !gpu.vkGetPipelineExecutableStatisticsKHR)
        throw StartupError("the device reports no pipeline statistics (VK_KHR_pipeline_executable_properties "
                           "is not enabled)");
    VkPipelineInfoKHR info{VK_STRUCTURE_TYPE_PIPELINE_INFO_KHR};
    info.pipeline = pipeline;
    uint32_t count = 0;
    checkVk(gpu.vkGetPipelineExecutablePropertiesKHR(gpu.device, &info, &count, nullptr),
            "vkGetPipelineExecutablePropertiesKHR");
    // Vulkan requires sType in each element it fills, so the one initialiser is copied into all of
    // them.
    std::vector<VkPipelineExecutablePropertiesKHR> properties(
        count, {VK_STRUCTURE_TYPE_PIPELINE_EXECUTABLE_PROPERTIES_KHR});
    checkVk(gpu.vkGetPipelineExecutablePropertiesKHR(gpu.device, &info, &count, properties.data()),
            "vkGetPipelineExecutablePropertiesKHR");

    std::vector<PipelineExecutable> executables(count);
    for (uint32_t e = 0; e < count; ++e) {
        executables[e].name = properties[e].name;
        executables[e].stages = properties[e].stages;
        executables[e].subgroupSize = properties[e].subgroupSize;
        VkPipelineExecutableInfoKHR which{VK_STRUCTURE_TYPE_PIPELINE_EXECUTABLE_INFO_KHR};
        which.pipeline = pipeline;
        // Index e names the same executable as properties[e], which keeps names and statistics
        // paired.
        which.executableIndex = e;
        uint32_t statisticCount = 0;
        checkVk(gpu.vkGetPipelineExecutableStatisticsKHR(gpu.device, &which, &statisticCount, nullptr),
                "vkGetPipelineExecutableStatisticsKHR");
        std::vector<VkPipelineExecutableStatisticKHR> statistics(statisticCount,
                                                                 {VK_STRUCTURE_TYPE_PIPELINE_EXECUTABLE_STATISTIC_KHR});
        checkVk(gpu.vkGetPipelineExecutableStatisticsKHR(gpu.device, &which, &statisticCount, statistics.data()),
                "vkGetPipelineExecutableStatisticsKHR");
        for (uint32_t k = 0; k < statisticCount; ++k)
            executables[e].statistics.push_back({statistics[k].name, statisticValue(statistics[k])});
    }
    return executables;
}
