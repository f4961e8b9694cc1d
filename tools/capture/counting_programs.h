// The counting build of the GPU programs, linked into the tools that report work.
#pragma once

#include "raytracing/work_counters.h"

const CountingPrograms& countingPrograms();
