// A host library of a precompiled header needs one source of its own to compile the
// header with; this one adds nothing.
