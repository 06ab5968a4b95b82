// Temporary translation unit so the core library has a source until the
// descriptor code lands.
namespace xol_internal { int placeholder_core; }
