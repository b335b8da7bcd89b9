#pragma once
// Every text that the transfer engine shows (activity, ErrorText and the texts of the errors its
// streams, sockets and date reader raise), in one place. A text made of pieces shows its whole
// form in the comment above them: <scheme> is "http" or "ftp", <host> the URL's host as written,
// "…" the quotes the engine puts around a host, path or name.

namespace zav::intfile_text {

// ---- activity ----

inline constexpr const char* kConnecting = "Kobler til internett";
// Kobler til <scheme> tjener "<host>"[ (<proxy host>)]
inline constexpr const char* kConnectingTo = "Kobler til ";
inline constexpr const char* kServer = " tjener ";
inline constexpr const char* kFetching = "Henter fil ";      // + the target's last segment
inline constexpr const char* kStoring = "Lagrer fil ";       // + the target's last segment
inline constexpr const char* kLoggingIn = "Logger inn på ";  // + the host connected to
inline constexpr const char* kSearching = "Søker etter fil ";  // + the target

// ---- ends of a job (ErrorText) ----

inline constexpr const char* kAborted = "Overføringen ble avbrutt";
inline constexpr const char* kBadFormat = "Ugyldig filformat på overført fil.";
// Får ikke svar fra <scheme> tjener "<host>" Er du koblet til internett?
// Får ikke svar fra proxy tjener "<proxy host>" Er du koblet til internett?
inline constexpr const char* kNoAnswerFrom = "Får ikke svar fra ";
inline constexpr const char* kProxyServer = "proxy tjener ";
inline constexpr const char* kAreYouConnected = " Er du koblet til internett?";
// Klarer ikke å koble til "<scheme>://<host>" (<error>) Er du koblet til internett?
inline constexpr const char* kConnectFailed = "Klarer ikke å koble til ";
// Forbindelsen til "<scheme>://<host>" ble brutt (<error>)
inline constexpr const char* kConnectionTo = "Forbindelsen til ";
inline constexpr const char* kWasBroken = " ble brutt (";
// Feil under overføring fra "<scheme>://<host>" (<kind>, <error>)
inline constexpr const char* kErrorDuringTransfer = "Feil under overføring fra ";
// Feil under dataoverføring fra "<scheme>://<host>" (<kind>, <error>); alone when an upload
// cannot start
inline constexpr const char* kErrorDuringData = "Feil under dataoverføring";
inline constexpr const char* kFrom = " fra ";
// Ugyldig svar fra "<scheme>://<host>" (linjen er for lang) / (ikke HTTP)
inline constexpr const char* kInvalidReplyFrom = "Ugyldig svar fra ";
inline constexpr const char* kLineTooLong = " (linjen er for lang)";
inline constexpr const char* kNotHttp = " (ikke HTTP)";
// Ugyldig lengde i svar fra "<scheme>://<host>"
inline constexpr const char* kInvalidLengthFrom = "Ugyldig lengde i svar fra ";
// Ukjent overføringskoding i svar fra "<scheme>://<host>"
inline constexpr const char* kUnknownCodingFrom = "Ukjent overføringskoding i svar fra ";
// Ikke nok minne til filen "<path>" (<length> byte)
inline constexpr const char* kNoMemoryForFile = "Ikke nok minne til filen ";
inline constexpr const char* kByteEnd = " byte)";
// Finner ikke filen "<path>"
inline constexpr const char* kFileNotFound = "Finner ikke filen ";
// Mappa finnes ikke eller er tom "ftp://<host><path>"
inline constexpr const char* kFolderMissing = "Mappa finnes ikke eller er tom ";
// Klarer ikke å lage filen "<path>"
inline constexpr const char* kCannotMakeFile = "Klarer ikke å lage filen ";
inline constexpr const char* kHttp403 = "HTTP feil nr. 403 - Ingen adgang! (Problem med proxy?)";
// HTTP feil nr. <code> under overføring fra "<host>"
inline constexpr const char* kHttpError = "HTTP feil nr. ";
inline constexpr const char* kDuringTransferFrom = " under overføring fra ";
inline constexpr const char* kFtpError = "FTP feil ";  // + the reply code
inline constexpr const char* kFtpSendFailed = "FTP feil ved sending av kommando";

// ---- errors raised by the sockets, the streams and the date reader ----

// Finner ikke adressen til "<name>" (<error>)
inline constexpr const char* kAddressNotFound = "Finner ikke adressen til ";
// Ugyldig adresse "<address>"
inline constexpr const char* kInvalidAddress = "Ugyldig adresse ";
// Klarer ikke å lage en forbindelse (<error>)
inline constexpr const char* kCannotMakeConnection = "Klarer ikke å lage en forbindelse (";
// Klarer ikke å lytte etter en forbindelse (<error>)
inline constexpr const char* kCannotListen = "Klarer ikke å lytte etter en forbindelse (";
// Klarer ikke å <lage|åpne|lese|skrive til|flytte i> filen "<name>" (<reason>)
inline constexpr const char* kCannotDo = "Klarer ikke å ";
inline constexpr const char* kTheFile = " filen ";
inline constexpr const char* kCreate = "lage";
inline constexpr const char* kOpen = "åpne";
inline constexpr const char* kRead = "lese";
inline constexpr const char* kWriteTo = "skrive til";
inline constexpr const char* kMoveIn = "flytte i";
// Ugyldig dato "<text>"
inline constexpr const char* kInvalidDate = "Ugyldig dato ";

}  // namespace zav::intfile_text
