/* Edge coverage for libFuzzer from GCC's -fsanitize-coverage=trace-pc.
 *
 * GCC cannot instrument for libFuzzer's own callbacks, and the runtime of clang 14 rejects trace-pc
 * (its __sanitizer_cov_trace_pc only reports that it is unsupported; ZkFuzz.cmake makes that symbol
 * weak in a copy of the runtime so that this one is linked). Each call here is one instrumented basic
 * block: its return address, hashed with the previous block's, counts one edge in a table placed in
 * the section libFuzzer reads as extra counters. This file itself is compiled without instrumentation.
 */
#include <stdint.h>

#define ZK_FUZZ_EDGES (1u << 16)

__attribute__((section("__libfuzzer_extra_counters"), used)) uint8_t zk_fuzz_edge_counters[ZK_FUZZ_EDGES];

static __thread uintptr_t zk_fuzz_previous_block;

__attribute__((no_sanitize_address, no_sanitize_undefined)) void __sanitizer_cov_trace_pc(void)
{
    const uintptr_t pc = (uintptr_t)__builtin_return_address(0);
    const uintptr_t block = (pc ^ (pc >> 16)) & (ZK_FUZZ_EDGES - 1);
    zk_fuzz_edge_counters[block ^ zk_fuzz_previous_block]++;
    /* Shifted so that A -> B and B -> A count apart. */
    zk_fuzz_previous_block = block >> 1;
}
