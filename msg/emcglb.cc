/*
 * Defines the two process-wide link settings with their starting values.
 */
#include "emcglb.hh"

char emc_nmlfile[255] = EMC_DEFAULT_NMLFILE;
int emc_debug = 0;
