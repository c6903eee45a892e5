// Replaced by the snapshot history module.
namespace tidefold {}
