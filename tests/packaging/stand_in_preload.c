/* Stands in for the simulated sensor in the launcher test: a library with
 * nothing in it, so preloading it into a shell changes nothing. */
int packaging_stand_in_preload;
