// Compiled only to hold a precompiled header that other targets reuse.
