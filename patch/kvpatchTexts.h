#pragma once
// Every text that the patch program shows, in one place. \r breaks a line in a message box.

namespace zav::kvpatch_texts {

inline constexpr const char* kDefaultCaption = "Tornivo patch program";
inline constexpr const char* kUpdateWord = " oppdatering";  // "<name> <to> oppdatering"
inline constexpr const char* kUpdateWordFrom = " oppdatering ";  // "<name> oppdatering <from> -> <to>"
inline constexpr const char* kArrow = " -> ";

inline constexpr const char* kNotAlone = "Dette programmet skal ikke brukes alene!";
inline constexpr const char* kCannotOpenInput = "Klarer ikke å åpne filen:\r\r  ";
inline constexpr const char* kCannotSizeInput = "Klarer ikke å finne størrelsen til filen:\r\r  ";
inline constexpr const char* kCannotMapInput = "Klarer ikke å åpne en mapping til filen:\r\r  ";
inline constexpr const char* kCannotViewInput = "Klarer ikke å lage et bilde av filen:\r\r  ";
inline constexpr const char* kAlreadyInstalled = "Det er allerede installert ";
inline constexpr const char* kAlreadyInstalledEnd = "\rpå denne maskinen!";
inline constexpr const char* kOnlyFor = "Denne oppdateringen virker kun på\r";
inline constexpr const char* kOnlyForMiddle = ". Det kan se ut som det er\r";
inline constexpr const char* kOnlyForEnd = "installert en annen versjon på maskinen.";
inline constexpr const char* kCannotCreate = "Klarer ikke å opprette fil:\r\r";
inline constexpr const char* kCannotWriteNew = "Klarer ikke å skrive til ny fil!";
inline constexpr const char* kCannotReadNew = "Klarer ikke å lese fra ny fil!";
inline constexpr const char* kCannotReopen = "Klarer ikke å åpne fil:\r\r";
inline constexpr const char* kStillRunning = "Intern feil! Programmet er ikke avsluttet?";
inline constexpr const char* kCannotSwap = "Klarer ikke flytte gammel og ny EXE fil.\rProgrammet er IKKE oppdatert!";
inline constexpr const char* kCannotStart = "Klarer ikke å starte programmet!";

// Texts of this program's own for faults the update layout gives no verdict on.
inline constexpr const char* kNotUpdated = "\rProgrammet er IKKE oppdatert!";
inline constexpr const char* kHeaderIncomplete = "Oppdateringsfilen er ødelagt: hodet er ufullstendig.";
inline constexpr const char* kDeltaIncomplete = "Oppdateringsfilen er ødelagt: den nye EXE filen er ufullstendig.";
inline constexpr const char* kArchiveIncomplete = "Oppdateringsfilen er ødelagt: filarkivet er ufullstendig.";
inline constexpr const char* kFolderTextTooLong = "Oppdateringsfilen er ødelagt: et mappenavn er for langt.";
inline constexpr const char* kEntryCountsInvalid = "Oppdateringsfilen er ødelagt: et filnavn er for langt.";
inline constexpr const char* kOldCopyOutside = "Oppdateringsfilen passer ikke til den installerte EXE filen.";
inline constexpr const char* kUnsafeFolder = "Oppdateringen vil skrive utenfor programmets mappe:\r\r  ";
inline constexpr const char* kUnsafeName = "Oppdateringen har et ugyldig filnavn:\r\r  ";
inline constexpr const char* kWrongChecksum = "Den nye EXE filen har feil kontrollsum.";
inline constexpr const char* kCannotWriteFile = "Klarer ikke å skrive til fil:\r\r";
inline constexpr const char* kNamesTheProgram = "Oppdateringen vil erstatte programfilen:\r\r  ";
inline constexpr const char* kCannotPlace = "Klarer ikke å flytte filen på plass:\r\r  ";
inline constexpr const char* kNotRestored = "\r\rDisse filene kunne ikke settes tilbake:";
inline constexpr const char* kOldKeptAt = " (den gamle ligger i ";

// The one line of a successful update when there is no window:
// "<name> er oppdatert fra <from> til <to>. Den gamle EXE filen er tatt vare på som <backup>"
// ("fra <from>" left out for an update that applies to any version).
inline constexpr const char* kApplied = " er oppdatert";
inline constexpr const char* kAppliedFrom = " fra ";
inline constexpr const char* kAppliedTo = " til ";
inline constexpr const char* kAppliedBackup = ". Den gamle EXE filen er tatt vare på som ";

// Command-line help on standard error (the usage is in English, as the --help text).
inline constexpr const char* kUsage =
    "usage: kvpatch INSTALLED_EXE UPDATE_FILE BACKUP_SUFFIX [PROCESS_ID]\n"
    "       kvpatch -upd PROGRAM PROCESS_ID\n";
inline constexpr const char* kSeeHelp = "Try 'kvpatch --help' for how to call it.";
inline constexpr const char* kNotAProcessId = "kvpatch: the process id '%s' is not a number\n";

}  // namespace zav::kvpatch_texts
