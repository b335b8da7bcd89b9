/*
 * The wizard's captions, labels, button texts and messages, kept as constant character arrays.
 * Because they are inline constexpr, each has one definition shared by every file that includes
 * this header. Each text is shown as written, so any edit here changes exactly what the user
 * reads.
 */
#pragma once
// The wizard's texts, exactly as the user sees them.

namespace zav::hoved_text {

inline constexpr char kCaption[] = "ZAV internett installasjon";
inline constexpr char kLabel1Intro[] =
    "Dette programmet vil hente nødvendige filer fra internett for å installere ZAV på din datamaskin.";
// The leading blank keeps a space between the two sentences when this text follows kLabel1Intro.
inline constexpr char kLabel1Customer[] =
    " Har du fått et kundenummer for å hente din egen plan fra internett, skriv det inn nedenfor.";
inline constexpr char kLabel7[] = "Kundenummer";
inline constexpr char kLabel2[] =
    "Pass på at du er koblet til internett og trykk knappen \"Neste >\" for å fortsette.";
inline constexpr char kBetaCaption[] = "BETA TEST";
inline constexpr char kMelding[] =
    "Overføringen av filer har startet. Status kan du se under. Dersom du ønsker å stoppe overføringen kan du "
    "trykke \"Avbryt\" knappen nederst til høyre. Du kan gjennoppta overføringen senere. Filer som allerede er "
    "overført blir tatt vare på.";
inline constexpr char kStatusGroup[] = "Status for henting av filer fra internett";
inline constexpr char kStatusStart[] = "Sjekker hvilke filer som skal hentes";
inline constexpr char kTilbake[] = "< &Tilbake";
inline constexpr char kNeste[] = "&Neste >";
inline constexpr char kAvslutt[] = "Avslutt";
inline constexpr char kAvbryt[] = "Avbryt";

inline constexpr char kWarningTitle[] = "Advarsel";
// Line breaks in this text and in kBetaWarning are single carriage returns, '\r', with no line
// feed; SplitLines would count each one as a line end.
inline constexpr char kCloseQuestion[] = "Installasjonen er ikke ferdig!\rVil du virkelig avbryte?";
inline constexpr char kBetaWarning[] =
    "Vi anbefaler ikke at BETA versjoner brukes\rannet enn etter avtale med Tornivo. BETA\rversjoner brukes på "
    "EGET ansvar! HUSK\rSIKKERHETSKOPI AV DINE DATA!!";
// This describes the rule that CustomerPrefix checks: two capitals A-Z followed by at least one
// digit. For example, "AB1234" passes and gives the prefix "ab".
inline constexpr char kBadCustomerNumber[] =
    "Kundenummeret er ikke gyldig. Det skal være to bokstaver fulgt av sifre, for eksempel AB1234.";

inline constexpr char kUnknownError[] = "Ukjent feil ved kommunikasjon med internett";
inline constexpr char kTransferDone[] = "Overføringen er nå ferdig.";
inline constexpr char kCannotStart[] = "Klarer ikke å starte programmet!";

inline constexpr char kNothingNew[] =
    "Det var ingen nye filer å hente fra internett. (Du kan koble av internett dersom du ønsker det.)";
inline constexpr char kPlanFetched[] =
    "Planen din er nå overført fra internett. (Du kan koble av internett dersom du ønsker det.)";
inline constexpr char kFilesFetched[] =
    "Nødvendige filer for installasjon av ZAV er nå overført til din datamaskin. (Du kan koble av internett "
    "dersom du ønsker det.)";
// These three start prompts name the "Neste >" button by kNeste's caption, written without its
// ampersand.
inline constexpr char kStartZav[] = "Trykk knappen \"Neste >\" for å starte ZAV.";
inline constexpr char kStartUpdate[] = "Trykk knappen \"Neste >\" for å starte installering av ZAV oppdateringen.";
inline constexpr char kStartInstall[] =
    "Trykk knappen \"Neste >\" for å starte installering av ZAV. OBS! Under installeringen vil du få mange valg. "
    "Dersom du er usikker, trykk knappen \"Neste >\" i alle skjermbildene uten å endre noe.";

}  // namespace zav::hoved_text
