// Where the kit's declarations and module state live. A firmware image carries its own copy of the
// kit, so its state (the saved table pointers, the protocols it has located) is the image's own.
// The host flavour links several drivers into one program; there each driver's library compiles
// the kit again with DXE_KIT_NAMESPACE set to the driver's namespace, so every driver keeps its
// own copy of that state there too. Without it (firmware images, the kit's own tests) the kit sits
// in the global namespace.
#pragma once

#ifdef DXE_KIT_NAMESPACE
#define KIT_NAMESPACE_BEGIN namespace DXE_KIT_NAMESPACE {
#define KIT_NAMESPACE_END }
#else
#define KIT_NAMESPACE_BEGIN
#define KIT_NAMESPACE_END
#endif
