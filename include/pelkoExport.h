/*
 * pelko: export macro shared by every public header.
 *
 * Consumers never define anything: the library's own build defines
 * PELKO_BUILDING_LIBRARY, which makes the exported operations visible from
 * the shared object while everything else stays hidden.
 */
#ifndef PELKO_EXPORT_H
#define PELKO_EXPORT_H

#if defined(PELKO_BUILDING_LIBRARY) && defined(__GNUC__)
#define PELKO_EXPORT __attribute__((visibility("default")))
#else
#define PELKO_EXPORT
#endif

#endif /* PELKO_EXPORT_H */
