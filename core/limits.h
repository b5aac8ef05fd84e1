// What the machine and the job's control groups leave to the run: memory and CPUs.
// Each reader takes the root under which it finds proc/ and sys/fs/cgroup/: "" for the machine
// itself, or a folder laid out the same way (a test's fake tree).
#pragma once
#include <cstdint>

// Bytes the process can add before the machine's available memory runs out or a control group it
// belongs to (v1 or v2, any level up to the top) reaches its limit, each group's reclaimable file
// pages counted as free; never more than MemAvailable; INT64_MAX when nothing can be read.
int64_t memory_headroom(const char *root);

// CPUs that the control groups' CPU quotas allow, the tightest level's quota over its period
// rounded up and at least 1; 0 when no group sets a quota.
int cpu_quota(const char *root);
