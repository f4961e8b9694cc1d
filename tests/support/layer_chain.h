// The loader's chain of layers, as the project's test layers walk it when the
// demo makes its instance and its device: each layer takes its own link off
// the chain and calls on through the next one.
#pragma once

#include <vulkan/vk_layer.h>

namespace layer_chain {

template <typename Info, typename Type>
Info* linkInfo(const void* chain, Type type) {
    auto* info = static_cast<Info*>(const_cast<void*>(chain));
    while (info && !(info->sType == type && info->function == VK_LAYER_LINK_INFO))
        info = static_cast<Info*>(const_cast<void*>(info->pNext));
    return info;
}

// The next layer's vkGetInstanceProcAddr, this layer's link taken off the
// chain; null where the loader gave no link.
inline PFN_vkGetInstanceProcAddr takeInstanceLink(const VkInstanceCreateInfo* info) {
    auto* link = linkInfo<VkLayerInstanceCreateInfo>(info->pNext, VK_STRUCTURE_TYPE_LOADER_INSTANCE_CREATE_INFO);
    if (!link) return nullptr;
    PFN_vkGetInstanceProcAddr next = link->u.pLayerInfo->pfnNextGetInstanceProcAddr;
    link->u.pLayerInfo = link->u.pLayerInfo->pNext;
    return next;
}

struct DeviceLink {
    PFN_vkGetInstanceProcAddr instanceProcAddr = nullptr;
    PFN_vkGetDeviceProcAddr deviceProcAddr = nullptr;
};

// The next layer's entry points for a device, this layer's link taken off the
// chain; false where the loader gave no link.
inline bool takeDeviceLink(const VkDeviceCreateInfo* info, DeviceLink& next) {
    auto* link = linkInfo<VkLayerDeviceCreateInfo>(info->pNext, VK_STRUCTURE_TYPE_LOADER_DEVICE_CREATE_INFO);
    if (!link) return false;
    next.instanceProcAddr = link->u.pLayerInfo->pfnNextGetInstanceProcAddr;
    next.deviceProcAddr = link->u.pLayerInfo->pfnNextGetDeviceProcAddr;
    link->u.pLayerInfo = link->u.pLayerInfo->pNext;
    return true;
}

} // namespace layer_chain
