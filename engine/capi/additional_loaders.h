#pragma once

// The one seam of the C interface: loaders offered to every registry vocalith_registry_create
// makes, ahead of the program's own; an offered loader replaces the program's loader of its family. Only C++ code linked together with the interface reaches it
// (the shared library keeps it hidden), so test programs can load their own scripted models
// through the unchanged C functions.

#include "engine/runtime/model_registry.h"

namespace engine::capi {

// Replaces the offered list; an empty list restores the program's own loaders alone.
void set_additional_loaders(runtime::LoaderList loaders);
runtime::LoaderList additional_loaders();

}  // namespace engine::capi
