/* liborvi.so is made of the whole orvi_core archive; this unit only gives the target a source. */
typedef int orvi_shared_library_unit;
