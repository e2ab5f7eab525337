"""The module's limits on what a sweep call takes, and the campaign's own on its options."""

UINT32 = 1 << 32
UINT64 = 1 << 64
INT32_MAX = (1 << 31) - 1
#: The module's largest lattice side (L * L sites and their neighbour tables in int32);
#: the module does not export it.
MAX_LATTICE_SIDE = 23170
#: More OpenMP threads than this per process is a typing error, not a machine.
MAX_THREADS = 1024
#: Longest file name and path the checks allow when the file system does not say.
NAME_MAX_FALLBACK = 255
PATH_MAX_FALLBACK = 4096
#: Room for the hidden temporary name under which the module writes a snapshot first.
TEMPORARY_NAME_ROOM = 32
