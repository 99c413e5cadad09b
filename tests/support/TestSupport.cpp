// Shared test helpers are added beside this file; this keeps the library non-empty.
namespace kelvara::testing {
int supportLibraryAnchor = 0;
}
