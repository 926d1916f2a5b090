/*
 * Describes the daemon's options as a table of names, types and default texts, and ties that table
 * to or_options_t through options_format. Creating, filling, looking up, dumping and freeing a
 * record all pass that format to the generic config code, and validation comes back through its
 * callback. A record is made with options_new, given its defaults with options_init, then handed
 * to config_replace_global_options or config_set_global_default_options, which own it from then
 * on. The two default records are held here, the installed one behind
 * config_set_global_options_raw, and config_free_all releases all three.
 */
#include "app/config/config.h"
#include "app/config/option_lines.h"
#include "app/config/ports.h"

#include <cstddef>
#include <cstring>

#include "app/config/config_load.h"
#include "app/config/config_services.h"
#include "app/config/config_apply_internal.h"

#include "feature/nodelist/routerset.h"
#include "lib/container/smartlist.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/fs/path.h"
#include "lib/malloc/malloc.h"
#include "lib/string/printf.h"
#include "lib/string/util_string.h"

#ifndef ZUB_DATADIR
// Used only when the build sets no directory of its own. It must be a string literal, because the
// GeoIP rows join it to a file name at compile time: here GeoIPFile defaults to
// "/usr/local/share/zub/geoip".
#define ZUB_DATADIR "/usr/local/share/zub"
#endif

// Is 1 while options_validate runs on behalf of options_validate_cb and 0 otherwise. It is a plain
// flag and not a depth count, so a validation started inside another would clear it before the
// outer one had finished.
int in_option_validation = 0;

namespace {

// The record the defaults file gave; minimal dumps compare against it.
or_options_t *global_default_options = nullptr;
// What get_options hands out before any option set is installed.
or_options_t *builtin_default_options = nullptr;

// For an option spelled exactly like its field: the name is made from the member, so V(NumCPUs,
// UINT, "0") yields the name "NumCPUs" and the field NumCPUs. Renaming the field therefore renames
// the option users write. The default is given as text in the option's own syntax, such as "30
// minutes", or nullptr for no default text.
#define V(member, T, init) CONFIG_VAR_ETYPE(or_options_t, #member, T, member, init)
// For an option whose name differs from its field, as "Log" fills Logs, or for several names that
// share one field. "ORPort", "__ORPort" and "ORPortLines" all use ORPort_lines: the first two as
// LINELIST_S rows, the last as the LINELIST_V row of the group. A new port or hidden-service
// option of this kind has to name the same field as the rest of its group.
#define VAR(name, T, member, init) CONFIG_VAR_ETYPE(or_options_t, name, T, member, init)
// Keeps a retired name in the table without a field, type or default. Such a row still takes part
// in the table order, and older spellings in option_abbrevs_ can still lead to it, as
// "ORBindAddress" does to "ORListenAddress".
#define OBSOLETE(name) CONFIG_VAR_OBSOLETE(name)

// Table order matters: a prefix selects the first row it begins, and
// listings and dumps follow it.
constinit config_var_t option_vars_[] = {
    V(AccountingMax, MEMUNIT, "0 bytes"),
    VAR("AccountingRule", STRING, AccountingRule_option, "max"),
    V(AccountingStart, STRING, nullptr),
    V(Address, STRING, nullptr),
    OBSOLETE("AllowDotExit"),
    OBSOLETE("AllowInvalidNodes"),
    V(AllowNonRFC953Hostnames, BOOL, "0"),
    OBSOLETE("AllowSingleHopCircuits"),
    OBSOLETE("AllowSingleHopExits"),
    V(AlternateBridgeAuthority, LINELIST, nullptr),
    V(AlternateDirAuthority, LINELIST, nullptr),
    OBSOLETE("AlternateHSAuthority"),
    V(AssumeReachable, BOOL, "0"),
    OBSOLETE("AuthDirBadDir"),
    OBSOLETE("AuthDirBadDirCCs"),
    V(AuthDirBadExit, LINELIST, nullptr),
    V(AuthDirBadExitCCs, CSV, ""),
    V(AuthDirInvalid, LINELIST, nullptr),
    V(AuthDirInvalidCCs, CSV, ""),
    V(AuthDirFastGuarantee, MEMUNIT, "100 KB"),
    V(AuthDirGuardBWGuarantee, MEMUNIT, "2 MB"),
    V(AuthDirPinKeys, BOOL, "1"),
    V(AuthDirReject, LINELIST, nullptr),
    V(AuthDirRejectCCs, CSV, ""),
    OBSOLETE("AuthDirRejectUnlisted"),
    OBSOLETE("AuthDirListBadDirs"),
    V(AuthDirListBadExits, BOOL, "0"),
    V(AuthDirMaxServersPerAddr, UINT, "2"),
    OBSOLETE("AuthDirMaxServersPerAuthAddr"),
    V(AuthDirHasIPv6Connectivity, BOOL, "0"),
    VAR("AuthoritativeDirectory", BOOL, AuthoritativeDir, "0"),
    V(AutomapHostsOnResolve, BOOL, "0"),
    V(AutomapHostsSuffixes, CSV, ".onion,.exit"),
    V(AvoidDiskWrites, BOOL, "0"),
    V(BandwidthBurst, MEMUNIT, "1 GB"),
    V(BandwidthRate, MEMUNIT, "1 GB"),
    V(BridgeAuthoritativeDir, BOOL, "0"),
    VAR("Bridge", LINELIST, Bridges, nullptr),
    V(BridgePassword, STRING, nullptr),
    V(BridgeRecordUsageByCountry, BOOL, "1"),
    V(BridgeRelay, BOOL, "0"),
    V(BridgeDistribution, STRING, nullptr),
    VAR("CacheDirectory", FILENAME, CacheDirectory_option, nullptr),
    V(CacheDirectoryGroupReadable, BOOL, "0"),
    V(CellStatistics, BOOL, "0"),
    V(PaddingStatistics, BOOL, "1"),
    V(LearnCircuitBuildTimeout, BOOL, "1"),
    V(CircuitBuildTimeout, INTERVAL, "0"),
    OBSOLETE("CircuitIdleTimeout"),
    V(CircuitsAvailableTimeout, INTERVAL, "0"),
    V(CircuitStreamTimeout, INTERVAL, "0"),
    V(CircuitPriorityHalflife, DOUBLE, "-1.0"),
    V(ClientDNSRejectInternalAddresses, BOOL, "1"),
    V(ClientOnly, BOOL, "0"),
    V(ClientPreferIPv6ORPort, AUTOBOOL, "auto"),
    V(ClientPreferIPv6DirPort, AUTOBOOL, "auto"),
    V(ClientRejectInternalAddresses, BOOL, "1"),
    V(ClientTransportPlugin, LINELIST, nullptr),
    V(ClientUseIPv6, BOOL, "0"),
    V(ClientUseIPv4, BOOL, "1"),
    V(ConsensusParams, STRING, nullptr),
    V(ConnLimit, UINT, "1000"),
    V(ConnDirectionStatistics, BOOL, "0"),
    V(ConstrainedSockets, BOOL, "0"),
    V(ConstrainedSockSize, MEMUNIT, "8192"),
    V(ContactInfo, STRING, nullptr),
    OBSOLETE("ControlListenAddress"),
    VAR("ControlPortLines", LINELIST_V, ControlPort_lines, nullptr),
    VAR("ControlPort", LINELIST_S, ControlPort_lines, nullptr),
    VAR("__ControlPort", LINELIST_S, ControlPort_lines, nullptr),
    V(ControlPortFileGroupReadable, BOOL, "0"),
    V(ControlPortWriteToFile, FILENAME, nullptr),
    V(ControlSocket, LINELIST, nullptr),
    V(ControlSocketsGroupWritable, BOOL, "0"),
    V(UnixSocksGroupWritable, BOOL, "0"),
    V(CookieAuthentication, BOOL, "0"),
    V(CookieAuthFileGroupReadable, BOOL, "0"),
    V(CookieAuthFile, STRING, nullptr),
    V(CountPrivateBandwidth, BOOL, "0"),
    VAR("DataDirectory", FILENAME, DataDirectory_option, nullptr),
    V(DataDirectoryGroupReadable, BOOL, "0"),
    V(DisableOOSCheck, BOOL, "1"),
    V(DisableNetwork, BOOL, "0"),
    V(DirAllowPrivateAddresses, BOOL, "0"),
    V(TestingAuthDirTimeToLearnReachability, INTERVAL, "30 minutes"),
    OBSOLETE("DirListenAddress"),
    V(DirPolicy, LINELIST, nullptr),
    VAR("DirPortLines", LINELIST_V, DirPort_lines, nullptr),
    VAR("DirPort", LINELIST_S, DirPort_lines, nullptr),
    VAR("__DirPort", LINELIST_S, DirPort_lines, nullptr),
    V(DirPortFrontPage, FILENAME, nullptr),
    VAR("DirReqStatistics", BOOL, DirReqStatistics_option, "1"),
    VAR("DirAuthority", LINELIST, DirAuthorities, nullptr),
    V(DirCache, BOOL, "1"),
    V(DirAuthorityFallbackRate, DOUBLE, "0.1"),
    V(DisableAllSwap, BOOL, "0"),
    OBSOLETE("DisableIOCP"),
    OBSOLETE("DisableV2DirectoryInfo_"),
    OBSOLETE("DynamicDHGroups"),
    VAR("DNSPortLines", LINELIST_V, DNSPort_lines, nullptr),
    VAR("DNSPort", LINELIST_S, DNSPort_lines, nullptr),
    VAR("__DNSPort", LINELIST_S, DNSPort_lines, nullptr),
    OBSOLETE("DNSListenAddress"),
    V(DoSCircuitCreationEnabled, AUTOBOOL, "auto"),
    V(DoSCircuitCreationMinConnections, UINT, "0"),
    V(DoSCircuitCreationRate, UINT, "0"),
    V(DoSCircuitCreationBurst, UINT, "0"),
    V(DoSCircuitCreationDefenseType, INT, "0"),
    V(DoSCircuitCreationDefenseTimePeriod, INTERVAL, "0"),
    V(DoSConnectionEnabled, AUTOBOOL, "auto"),
    V(DoSConnectionMaxConcurrentCount, UINT, "0"),
    V(DoSConnectionDefenseType, INT, "0"),
    V(DoSRefuseSingleHopClientRendezvous, AUTOBOOL, "auto"),
    V(DownloadExtraInfo, BOOL, "0"),
    V(TestingEnableConnBwEvent, BOOL, "0"),
    V(TestingEnableCellStatsEvent, BOOL, "0"),
    OBSOLETE("TestingEnableTbEmptyEvent"),
    V(EnforceDistinctSubnets, BOOL, "1"),
    V(EntryNodes, ROUTERSET, nullptr),
    V(EntryStatistics, BOOL, "0"),
    V(TestingEstimatedDescriptorPropagationTime, INTERVAL, "10 minutes"),
    V(ExcludeNodes, ROUTERSET, nullptr),
    V(ExcludeExitNodes, ROUTERSET, nullptr),
    OBSOLETE("ExcludeSingleHopRelays"),
    V(ExitNodes, ROUTERSET, nullptr),
    V(ExitPolicy, LINELIST, nullptr),
    V(ExitPolicyRejectPrivate, BOOL, "1"),
    V(ExitPolicyRejectLocalInterfaces, BOOL, "0"),
    V(ExitPortStatistics, BOOL, "0"),
    V(ExtendAllowPrivateAddresses, BOOL, "0"),
    V(ExitRelay, AUTOBOOL, "auto"),
    VAR("ExtORPortLines", LINELIST_V, ExtORPort_lines, nullptr),
    VAR("ExtORPort", LINELIST_S, ExtORPort_lines, nullptr),
    VAR("__ExtORPort", LINELIST_S, ExtORPort_lines, nullptr),
    V(ExtORPortCookieAuthFile, STRING, nullptr),
    V(ExtORPortCookieAuthFileGroupReadable, BOOL, "0"),
    V(ExtraInfoStatistics, BOOL, "1"),
    V(ExtendByEd25519ID, AUTOBOOL, "auto"),
    V(FallbackDir, LINELIST, nullptr),
    V(UseDefaultFallbackDirs, BOOL, "1"),
    OBSOLETE("FallbackNetworkstatusFile"),
    V(FascistFirewall, BOOL, "0"),
    V(FirewallPorts, CSV, ""),
    OBSOLETE("FastFirstHopPK"),
    V(FetchDirInfoEarly, BOOL, "0"),
    V(FetchDirInfoExtraEarly, BOOL, "0"),
    V(FetchServerDescriptors, BOOL, "1"),
    V(FetchHidServDescriptors, BOOL, "1"),
    V(FetchUselessDescriptors, BOOL, "0"),
    OBSOLETE("FetchV2Networkstatus"),
    V(GeoIPExcludeUnknown, AUTOBOOL, "auto"),
    V(GeoIPFile, FILENAME, ZUB_DATADIR "/geoip"),
    V(GeoIPv6File, FILENAME, ZUB_DATADIR "/geoip6"),
    OBSOLETE("Group"),
    V(GuardLifetime, INTERVAL, "0 minutes"),
    V(HardwareAccel, BOOL, "0"),
    V(HeartbeatPeriod, INTERVAL, "6 hours"),
    V(MainloopStats, BOOL, "0"),
    V(AccelName, STRING, nullptr),
    V(AccelDir, FILENAME, nullptr),
    V(HashedControlPassword, LINELIST, nullptr),
    OBSOLETE("HidServDirectoryV2"),
    VAR("HiddenServiceDir", LINELIST_S, RendConfigLines, nullptr),
    VAR("HiddenServiceDirGroupReadable", LINELIST_S, RendConfigLines, nullptr),
    VAR("HiddenServiceOptions", LINELIST_V, RendConfigLines, nullptr),
    VAR("HiddenServicePort", LINELIST_S, RendConfigLines, nullptr),
    VAR("HiddenServiceVersion", LINELIST_S, RendConfigLines, nullptr),
    VAR("HiddenServiceAuthorizeClient", LINELIST_S, RendConfigLines, nullptr),
    VAR("HiddenServiceAllowUnknownPorts", LINELIST_S, RendConfigLines, nullptr),
    VAR("HiddenServiceMaxStreams", LINELIST_S, RendConfigLines, nullptr),
    VAR("HiddenServiceMaxStreamsCloseCircuit", LINELIST_S, RendConfigLines, nullptr),
    VAR("HiddenServiceNumIntroductionPoints", LINELIST_S, RendConfigLines, nullptr),
    VAR("HiddenServiceStatistics", BOOL, HiddenServiceStatistics_option, "1"),
    V(HidServAuth, LINELIST, nullptr),
    V(ClientOnionAuthDir, FILENAME, nullptr),
    OBSOLETE("CloseHSClientCircuitsImmediatelyOnTimeout"),
    OBSOLETE("CloseHSServiceRendCircuitsImmediatelyOnTimeout"),
    V(HiddenServiceSingleHopMode, BOOL, "0"),
    V(HiddenServiceNonAnonymousMode, BOOL, "0"),
    V(HTTPProxy, STRING, nullptr),
    V(HTTPProxyAuthenticator, STRING, nullptr),
    V(HTTPSProxy, STRING, nullptr),
    V(HTTPSProxyAuthenticator, STRING, nullptr),
    VAR("HTTPTunnelPortLines", LINELIST_V, HTTPTunnelPort_lines, nullptr),
    VAR("HTTPTunnelPort", LINELIST_S, HTTPTunnelPort_lines, nullptr),
    VAR("__HTTPTunnelPort", LINELIST_S, HTTPTunnelPort_lines, nullptr),
    V(IPv6Exit, BOOL, "0"),
    V(ServerTransportPlugin, LINELIST, nullptr),
    V(ServerTransportListenAddr, LINELIST, nullptr),
    V(ServerTransportOptions, LINELIST, nullptr),
    V(SigningKeyLifetime, INTERVAL, "30 days"),
    V(Socks4Proxy, STRING, nullptr),
    V(Socks5Proxy, STRING, nullptr),
    V(Socks5ProxyUsername, STRING, nullptr),
    V(Socks5ProxyPassword, STRING, nullptr),
    VAR("KeyDirectory", FILENAME, KeyDirectory_option, nullptr),
    V(KeyDirectoryGroupReadable, BOOL, "0"),
    V(HSLayer2Nodes, ROUTERSET, nullptr),
    V(HSLayer3Nodes, ROUTERSET, nullptr),
    V(KeepalivePeriod, INTERVAL, "5 minutes"),
    V(KeepBindCapabilities, AUTOBOOL, "auto"),
    VAR("Log", LINELIST, Logs, nullptr),
    V(LogMessageDomains, BOOL, "0"),
    V(LogTimeGranularity, MSEC_INTERVAL, "1 second"),
    V(TruncateLogFile, BOOL, "0"),
    V(SyslogIdentityTag, STRING, nullptr),
    V(AndroidIdentityTag, STRING, nullptr),
    V(LongLivedPorts, CSV, "21,22,706,1863,5050,5190,5222,5223,6523,6667,6697,8300"),
    VAR("MapAddress", LINELIST, AddressMap, nullptr),
    V(MaxAdvertisedBandwidth, MEMUNIT, "1 GB"),
    V(MaxCircuitDirtiness, INTERVAL, "10 minutes"),
    V(MaxClientCircuitsPending, UINT, "32"),
    V(MaxConsensusAgeForDiffs, INTERVAL, "0 seconds"),
    VAR("MaxMemInQueues", MEMUNIT, MaxMemInQueues_raw, "0"),
    OBSOLETE("MaxOnionsPending"),
    V(MaxOnionQueueDelay, MSEC_INTERVAL, "1750 msec"),
    V(MaxUnparseableDescSizeToLog, MEMUNIT, "10 MB"),
    V(MinMeasuredBWsForAuthToIgnoreAdvertised, INT, "500"),
    VAR("MyFamily", LINELIST, MyFamily_lines, nullptr),
    V(NewCircuitPeriod, INTERVAL, "30 seconds"),
    OBSOLETE("NamingAuthoritativeDirectory"),
    OBSOLETE("NATDListenAddress"),
    VAR("NATDPortLines", LINELIST_V, NATDPort_lines, nullptr),
    VAR("NATDPort", LINELIST_S, NATDPort_lines, nullptr),
    VAR("__NATDPort", LINELIST_S, NATDPort_lines, nullptr),
    V(Nickname, STRING, nullptr),
    OBSOLETE("PredictedPortsRelevanceTime"),
    OBSOLETE("WarnUnsafeSocks"),
    VAR("NodeFamily", LINELIST, NodeFamilies, nullptr),
    V(NoExec, BOOL, "0"),
    V(NumCPUs, UINT, "0"),
    V(NumDirectoryGuards, UINT, "0"),
    V(NumEntryGuards, UINT, "0"),
    V(NumPrimaryGuards, UINT, "0"),
    V(OfflineMasterKey, BOOL, "0"),
    OBSOLETE("ORListenAddress"),
    VAR("ORPortLines", LINELIST_V, ORPort_lines, nullptr),
    VAR("ORPort", LINELIST_S, ORPort_lines, nullptr),
    VAR("__ORPort", LINELIST_S, ORPort_lines, nullptr),
    V(OutboundBindAddress, LINELIST, nullptr),
    V(OutboundBindAddressOR, LINELIST, nullptr),
    V(OutboundBindAddressExit, LINELIST, nullptr),
    OBSOLETE("PathBiasDisableRate"),
    V(PathBiasCircThreshold, INT, "-1"),
    V(PathBiasNoticeRate, DOUBLE, "-1"),
    V(PathBiasWarnRate, DOUBLE, "-1"),
    V(PathBiasExtremeRate, DOUBLE, "-1"),
    V(PathBiasScaleThreshold, INT, "-1"),
    OBSOLETE("PathBiasScaleFactor"),
    OBSOLETE("PathBiasMultFactor"),
    V(PathBiasDropGuards, AUTOBOOL, "0"),
    OBSOLETE("PathBiasUseCloseCounts"),
    V(PathBiasUseThreshold, INT, "-1"),
    V(PathBiasNoticeUseRate, DOUBLE, "-1"),
    V(PathBiasExtremeUseRate, DOUBLE, "-1"),
    V(PathBiasScaleUseThreshold, INT, "-1"),
    V(PathsNeededToBuildCircuits, DOUBLE, "-1"),
    V(PerConnBWBurst, MEMUNIT, "0"),
    V(PerConnBWRate, MEMUNIT, "0"),
    V(PidFile, STRING, nullptr),
    V(TestingZubNetwork, BOOL, "0"),
    V(TestingMinExitFlagThreshold, MEMUNIT, "0"),
    V(TestingMinFastFlagThreshold, MEMUNIT, "0"),
    V(TestingLinkCertLifetime, INTERVAL, "2 days"),
    V(TestingAuthKeyLifetime, INTERVAL, "2 days"),
    V(TestingLinkKeySlop, INTERVAL, "3 hours"),
    V(TestingAuthKeySlop, INTERVAL, "3 hours"),
    V(TestingSigningKeySlop, INTERVAL, "1 day"),
    V(OptimisticData, AUTOBOOL, "auto"),
    OBSOLETE("PortForwarding"),
    OBSOLETE("PortForwardingHelper"),
    OBSOLETE("PreferTunneledDirConns"),
    V(ProtocolWarnings, BOOL, "0"),
    V(PublishServerDescriptor, CSV, "1"),
    V(PublishHidServDescriptors, BOOL, "1"),
    V(ReachableAddresses, LINELIST, nullptr),
    V(ReachableDirAddresses, LINELIST, nullptr),
    V(ReachableORAddresses, LINELIST, nullptr),
    V(RecommendedVersions, LINELIST, nullptr),
    V(RecommendedClientVersions, LINELIST, nullptr),
    V(RecommendedServerVersions, LINELIST, nullptr),
    V(RecommendedPackages, LINELIST, nullptr),
    V(ReducedConnectionPadding, BOOL, "0"),
    V(ConnectionPadding, AUTOBOOL, "auto"),
    V(RefuseUnknownExits, AUTOBOOL, "auto"),
    V(RejectPlaintextPorts, CSV, ""),
    V(RelayBandwidthBurst, MEMUNIT, "0"),
    V(RelayBandwidthRate, MEMUNIT, "0"),
    V(RendPostPeriod, INTERVAL, "1 hour"),
    V(RephistTrackTime, INTERVAL, "24 hours"),
    V(RunAsDaemon, BOOL, "0"),
    V(ReducedExitPolicy, BOOL, "0"),
    OBSOLETE("RunTesting"),
    V(Sandbox, BOOL, "0"),
    V(SafeLogging, STRING, "1"),
    V(SafeSocks, BOOL, "0"),
    V(ServerDNSAllowBrokenConfig, BOOL, "1"),
    V(ServerDNSAllowNonRFC953Hostnames, BOOL, "0"),
    V(ServerDNSDetectHijacking, BOOL, "1"),
    V(ServerDNSRandomizeCase, BOOL, "1"),
    V(ServerDNSResolvConfFile, STRING, nullptr),
    V(ServerDNSSearchDomains, BOOL, "0"),
    V(ServerDNSTestAddresses, CSV, "www.google.com,www.mit.edu,www.yahoo.com,www.slashdot.org"),
    OBSOLETE("SchedulerLowWaterMark__"),
    OBSOLETE("SchedulerHighWaterMark__"),
    OBSOLETE("SchedulerMaxFlushCells__"),
    V(KISTSchedRunInterval, MSEC_INTERVAL, "0 msec"),
    V(KISTSockBufSizeFactor, DOUBLE, "1.0"),
    V(Schedulers, CSV, "KIST,KISTLite,Vanilla"),
    V(ShutdownWaitLength, INTERVAL, "30 seconds"),
    OBSOLETE("SocksListenAddress"),
    V(SocksPolicy, LINELIST, nullptr),
    VAR("SocksPortLines", LINELIST_V, SocksPort_lines, nullptr),
    VAR("SocksPort", LINELIST_S, SocksPort_lines, nullptr),
    VAR("__SocksPort", LINELIST_S, SocksPort_lines, nullptr),
    V(SocksTimeout, INTERVAL, "2 minutes"),
    V(SSLKeyLifetime, INTERVAL, "0"),
    OBSOLETE("StrictEntryNodes"),
    OBSOLETE("StrictExitNodes"),
    V(StrictNodes, BOOL, "0"),
    OBSOLETE("Support022HiddenServices"),
    V(TestSocks, BOOL, "0"),
    V(TokenBucketRefillInterval, MSEC_INTERVAL, "100 msec"),
    OBSOLETE("Zub2webMode"),
    OBSOLETE("Zub2webRendezvousPoints"),
    OBSOLETE("TLSECGroup"),
    V(TrackHostExits, CSV, nullptr),
    V(TrackHostExitsExpire, INTERVAL, "30 minutes"),
    OBSOLETE("TransListenAddress"),
    VAR("TransPortLines", LINELIST_V, TransPort_lines, nullptr),
    VAR("TransPort", LINELIST_S, TransPort_lines, nullptr),
    VAR("__TransPort", LINELIST_S, TransPort_lines, nullptr),
    V(TransProxyType, STRING, "default"),
    OBSOLETE("TunnelDirConns"),
    V(UpdateBridgesFromAuthority, BOOL, "0"),
    V(UseBridges, BOOL, "0"),
    VAR("UseEntryGuards", BOOL, UseEntryGuards_option, "1"),
    OBSOLETE("UseEntryGuardsAsDirGuards"),
    V(UseGuardFraction, AUTOBOOL, "auto"),
    V(UseMicrodescriptors, AUTOBOOL, "auto"),
    OBSOLETE("UseNDuvHandshake"),
    V(User, STRING, nullptr),
    OBSOLETE("UserspaceIOCPBuffers"),
    V(AuthDirSharedRandomness, BOOL, "1"),
    V(AuthDirTestEd25519LinkKeys, BOOL, "1"),
    OBSOLETE("V1AuthoritativeDirectory"),
    OBSOLETE("V2AuthoritativeDirectory"),
    VAR("V3AuthoritativeDirectory", BOOL, V3AuthoritativeDir, "0"),
    V(TestingV3AuthInitialVotingInterval, INTERVAL, "30 minutes"),
    V(TestingV3AuthInitialVoteDelay, INTERVAL, "5 minutes"),
    V(TestingV3AuthInitialDistDelay, INTERVAL, "5 minutes"),
    V(TestingV3AuthVotingStartOffset, INTERVAL, "0"),
    V(V3AuthVotingInterval, INTERVAL, "1 hour"),
    V(V3AuthVoteDelay, INTERVAL, "5 minutes"),
    V(V3AuthDistDelay, INTERVAL, "5 minutes"),
    V(V3AuthNIntervalsValid, UINT, "3"),
    V(V3AuthUseLegacyKey, BOOL, "0"),
    V(V3BandwidthsFile, FILENAME, nullptr),
    V(GuardfractionFile, FILENAME, nullptr),
    VAR("VersioningAuthoritativeDirectory", BOOL, VersioningAuthoritativeDir, "0"),
    OBSOLETE("VoteOnHidServDirectoriesV2"),
    V(VirtualAddrNetworkIPv4, STRING, "127.192.0.0/10"),
    V(VirtualAddrNetworkIPv6, STRING, "[FE80::]/10"),
    V(WarnPlaintextPorts, CSV, "23,109,110,143"),
    OBSOLETE("UseFilteringSSLBufferevents"),
    OBSOLETE("__UseFilteringSSLBufferevents"),
    VAR("__ReloadZubrcOnSIGHUP", BOOL, ReloadZubrcOnSIGHUP, "1"),
    VAR("__AllDirActionsPrivate", BOOL, AllDirActionsPrivate, "0"),
    VAR("__DisablePredictedCircuits", BOOL, DisablePredictedCircuits, "0"),
    VAR("__DisableSignalHandlers", BOOL, DisableSignalHandlers, "0"),
    VAR("__LeaveStreamsUnattached", BOOL, LeaveStreamsUnattached, "0"),
    VAR("__HashedControlSessionPassword", LINELIST, HashedControlSessionPassword, nullptr),
    VAR("__OwningControllerProcess", STRING, OwningControllerProcess, nullptr),
    VAR("__OwningControllerFD", UINT64, OwningControllerFD, "18446744073709551615"),
    V(MinUptimeHidServDirectoryV2, INTERVAL, "96 hours"),
    V(TestingServerDownloadInitialDelay, CSV_INTERVAL, "0"),
    V(TestingClientDownloadInitialDelay, CSV_INTERVAL, "0"),
    V(TestingServerConsensusDownloadInitialDelay, CSV_INTERVAL, "0"),
    V(TestingClientConsensusDownloadInitialDelay, CSV_INTERVAL, "0"),
    V(ClientBootstrapConsensusAuthorityDownloadInitialDelay, CSV_INTERVAL, "6"),
    V(ClientBootstrapConsensusFallbackDownloadInitialDelay, CSV_INTERVAL, "0"),
    V(ClientBootstrapConsensusAuthorityOnlyDownloadInitialDelay, CSV_INTERVAL, "0"),
    V(ClientBootstrapConsensusMaxInProgressTries, UINT, "3"),
    V(TestingBridgeDownloadInitialDelay, CSV_INTERVAL, "10800"),
    V(TestingBridgeBootstrapDownloadInitialDelay, CSV_INTERVAL, "0"),
    V(TestingClientMaxIntervalWithoutRequest, INTERVAL, "10 minutes"),
    V(TestingDirConnectionMaxStall, INTERVAL, "5 minutes"),
    OBSOLETE("TestingConsensusMaxDownloadTries"),
    OBSOLETE("ClientBootstrapConsensusMaxDownloadTries"),
    OBSOLETE("ClientBootstrapConsensusAuthorityOnlyMaxDownloadTries"),
    OBSOLETE("TestingDescriptorMaxDownloadTries"),
    OBSOLETE("TestingMicrodescMaxDownloadTries"),
    OBSOLETE("TestingCertMaxDownloadTries"),
    V(TestingDirAuthVoteExit, ROUTERSET, nullptr),
    V(TestingDirAuthVoteExitIsStrict, BOOL, "0"),
    V(TestingDirAuthVoteGuard, ROUTERSET, nullptr),
    V(TestingDirAuthVoteGuardIsStrict, BOOL, "0"),
    V(TestingDirAuthVoteHSDir, ROUTERSET, nullptr),
    V(TestingDirAuthVoteHSDirIsStrict, BOOL, "0"),
    VAR("___UsingTestNetworkDefaults", BOOL, UsingTestNetworkDefaults_, "0"),
    CONFIG_VAR_END,
};

// Maps other spellings of an option to the name on the right; the row of nulls ends the list.
// Several spellings may lead to one option, as UseHelperNodes and UseEntryNodes both do to
// UseEntryGuards. HashedControlPassword is special: it is also an option with a row and field of
// its own, so its mapping to __HashedControlSessionPassword must not apply everywhere. It and "l"
// are the two rows with the third column set; keep that value when editing them.
constexpr config_abbrev_t option_abbrevs_[] = {
    {"AuthDirBadDirCC", "AuthDirBadDirCCs", 0, 0},
    {"AuthDirBadExitCC", "AuthDirBadExitCCs", 0, 0},
    {"AuthDirInvalidCC", "AuthDirInvalidCCs", 0, 0},
    {"AuthDirRejectCC", "AuthDirRejectCCs", 0, 0},
    {"EntryNode", "EntryNodes", 0, 0},
    {"ExcludeNode", "ExcludeNodes", 0, 0},
    {"FirewallPort", "FirewallPorts", 0, 0},
    {"LongLivedPort", "LongLivedPorts", 0, 0},
    {"HiddenServiceNode", "HiddenServiceNodes", 0, 0},
    {"HiddenServiceExcludeNode", "HiddenServiceExcludeNodes", 0, 0},
    {"NumCPU", "NumCPUs", 0, 0},
    {"RendNode", "RendNodes", 0, 0},
    {"RecommendedPackage", "RecommendedPackages", 0, 0},
    {"RendExcludeNode", "RendExcludeNodes", 0, 0},
    {"StrictEntryNode", "StrictEntryNodes", 0, 0},
    {"StrictExitNode", "StrictExitNodes", 0, 0},
    {"StrictNode", "StrictNodes", 0, 0},
    {"l", "Log", 1, 0},
    {"AllowUnverifiedNodes", "AllowInvalidNodes", 0, 0},
    {"AutomapHostSuffixes", "AutomapHostsSuffixes", 0, 0},
    {"AutomapHostOnResolve", "AutomapHostsOnResolve", 0, 0},
    {"BandwidthRateBytes", "BandwidthRate", 0, 0},
    {"BandwidthBurstBytes", "BandwidthBurst", 0, 0},
    {"DirFetchPostPeriod", "StatusFetchPeriod", 0, 0},
    {"DirServer", "DirAuthority", 0, 0},
    {"MaxConn", "ConnLimit", 0, 1},
    {"MaxMemInCellQueues", "MaxMemInQueues", 0, 0},
    {"ORBindAddress", "ORListenAddress", 0, 0},
    {"DirBindAddress", "DirListenAddress", 0, 0},
    {"SocksBindAddress", "SocksListenAddress", 0, 0},
    {"UseHelperNodes", "UseEntryGuards", 0, 0},
    {"NumHelperNodes", "NumEntryGuards", 0, 0},
    {"UseEntryNodes", "UseEntryGuards", 0, 0},
    {"NumEntryNodes", "NumEntryGuards", 0, 0},
    {"ResolvConf", "ServerDNSResolvConfFile", 0, 1},
    {"SearchDomains", "ServerDNSSearchDomains", 0, 1},
    {"ServerDNSAllowBrokenResolvConf", "ServerDNSAllowBrokenConfig", 0, 0},
    {"PreferTunnelledDirConns", "PreferTunneledDirConns", 0, 0},
    {"BridgeAuthoritativeDirectory", "BridgeAuthoritativeDir", 0, 0},
    {"HashedControlPassword", "__HashedControlSessionPassword", 1, 0},
    {"VirtualAddrNetwork", "VirtualAddrNetworkIPv4", 0, 0},
    {"SocksSocketsGroupWritable", "UnixSocksGroupWritable", 0, 1},
    {"_HSLayer2Nodes", "HSLayer2Nodes", 0, 1},
    {"_HSLayer3Nodes", "HSLayer3Nodes", 0, 1},
    {"ClientBootstrapConsensusAuthorityDownloadSchedule", "ClientBootstrapConsensusAuthorityDownloadInitialDelay", 0, 1},
    {"ClientBootstrapConsensusAuthorityOnlyDownloadSchedule", "ClientBootstrapConsensusAuthorityOnlyDownloadInitialDelay", 0, 1},
    {"ClientBootstrapConsensusFallbackDownloadSchedule", "ClientBootstrapConsensusFallbackDownloadInitialDelay", 0, 1},
    {"TestingBridgeDownloadSchedule", "TestingBridgeDownloadInitialDelay", 0, 1},
    {"TestingBridgeBootstrapDownloadSchedule", "TestingBridgeBootstrapDownloadInitialDelay", 0, 1},
    {"TestingClientDownloadSchedule", "TestingClientDownloadInitialDelay", 0, 1},
    {"TestingClientConsensusDownloadSchedule", "TestingClientConsensusDownloadInitialDelay", 0, 1},
    {"TestingServerDownloadSchedule", "TestingServerDownloadInitialDelay", 0, 1},
    {"TestingServerConsensusDownloadSchedule", "TestingServerConsensusDownloadInitialDelay", 0, 1},
    {nullptr, nullptr, 0, 0},
};

// Pairs an option's table name with the reason it is deprecated; the row of nulls ends the list.
// Unlike an OBSOLETE name, each option listed here still has a full row in option_vars_, with a
// field and a default, so its value is still stored. Retiring one for good means changing its row
// there as well as dropping its note here.
constexpr config_deprecation_t option_deprecation_notes_[] = {
    {"HTTPProxy",
     "It only applies to direct unencrypted HTTP connections to your directory server, which your Zub probably wasn't using."},
    {"HTTPProxyAuthenticator",
     "HTTPProxy is deprecated in favor of HTTPSProxy which should be used with HTTPSProxyAuthenticator."},
    {"ReachableDirAddresses",
     "It has no effect on relays, and has had no effect on clients since 0.2.8."},
    {"ClientPreferIPv6DirPort",
     "It has no effect on relays, and has had no effect on clients since 0.2.8."},
    {nullptr, nullptr},
};

}  // namespace

// Replacement defaults for a test network. This is not a second full table: each row repeats an
// option of option_vars_ with the same type and field, and some restate the usual value. The main
// effect is shorter waits and looser address rules: V3AuthVotingInterval drops from 1 hour to 5
// minutes, and its two delays from 5 minutes to 20 seconds each, so both still fit inside one
// interval. The ___UsingTestNetworkDefaults row turns that field to 1, which lets a record show
// which defaults it was given. New rows go before CONFIG_VAR_END.
constinit const config_var_t testing_zub_network_defaults[] = {
    V(DirAllowPrivateAddresses, BOOL, "1"),
    V(EnforceDistinctSubnets, BOOL, "0"),
    V(AssumeReachable, BOOL, "1"),
    V(AuthDirMaxServersPerAddr, UINT, "0"),
    V(ClientBootstrapConsensusAuthorityDownloadInitialDelay, CSV_INTERVAL, "0"),
    V(ClientBootstrapConsensusFallbackDownloadInitialDelay, CSV_INTERVAL, "0"),
    V(ClientBootstrapConsensusAuthorityOnlyDownloadInitialDelay, CSV_INTERVAL, "0"),
    V(ClientDNSRejectInternalAddresses, BOOL, "0"),
    V(ClientRejectInternalAddresses, BOOL, "0"),
    V(CountPrivateBandwidth, BOOL, "1"),
    V(ExitPolicyRejectPrivate, BOOL, "0"),
    V(ExtendAllowPrivateAddresses, BOOL, "1"),
    V(V3AuthVotingInterval, INTERVAL, "5 minutes"),
    V(V3AuthVoteDelay, INTERVAL, "20 seconds"),
    V(V3AuthDistDelay, INTERVAL, "20 seconds"),
    V(TestingV3AuthInitialVotingInterval, INTERVAL, "150 seconds"),
    V(TestingV3AuthInitialVoteDelay, INTERVAL, "20 seconds"),
    V(TestingV3AuthInitialDistDelay, INTERVAL, "20 seconds"),
    V(TestingAuthDirTimeToLearnReachability, INTERVAL, "0 minutes"),
    V(TestingEstimatedDescriptorPropagationTime, INTERVAL, "0 minutes"),
    V(MinUptimeHidServDirectoryV2, INTERVAL, "0 minutes"),
    V(TestingServerDownloadInitialDelay, CSV_INTERVAL, "0"),
    V(TestingClientDownloadInitialDelay, CSV_INTERVAL, "0"),
    V(TestingServerConsensusDownloadInitialDelay, CSV_INTERVAL, "0"),
    V(TestingClientConsensusDownloadInitialDelay, CSV_INTERVAL, "0"),
    V(TestingBridgeDownloadInitialDelay, CSV_INTERVAL, "10"),
    V(TestingBridgeBootstrapDownloadInitialDelay, CSV_INTERVAL, "0"),
    V(TestingClientMaxIntervalWithoutRequest, INTERVAL, "5 seconds"),
    V(TestingDirConnectionMaxStall, INTERVAL, "30 seconds"),
    V(TestingEnableConnBwEvent, BOOL, "1"),
    V(TestingEnableCellStatsEvent, BOOL, "1"),
    VAR("___UsingTestNetworkDefaults", BOOL, UsingTestNetworkDefaults_, "1"),
    V(RendPostPeriod, INTERVAL, "2 minutes"),
    CONFIG_VAR_END,
};

namespace {

// Adapts options_validate to the untyped callback that options_format needs. The casts hold
// because that format describes or_options_t records and nothing else. The result and any message
// in msg pass through unchanged, so the caller deals with them just as if it had called
// options_validate itself.
int options_validate_cb(void *old_options, void *options, void *default_options,
                        int from_setconf, char **msg)
{
  // Raised before the call, so code reached from options_validate can tell that it is running
  // during a validation.
  in_option_validation = 1;
  // The result is kept in r instead of being returned directly, because the flag has to be lowered
  // first, whether validation succeeds or fails.
  const int r = options_validate(static_cast<or_options_t *>(old_options),
                                 static_cast<or_options_t *>(options),
                                 static_cast<or_options_t *>(default_options), from_setconf, msg);
  in_option_validation = 0;
  return r;
}

// Releases a list that owns its router sets. The sets must not be shared with another list or
// field, since each one is freed here.
void free_routerset_list(smartlist_t *sl)
{
  // A null list is accepted, so or_options_free_ can pass its fields without checking whether they
  // were ever filled in.
  if (!sl)
    return;
  // The sets go before the list: once the list is freed, nothing would point to them any more and
  // they would leak.
  SMARTLIST_FOREACH(sl, routerset_t *, rs, routerset_free(rs));
  smartlist_free(sl);
}

// The same for a list of strings. Each string must come from the zub_ allocation functions and
// belong to this list alone, so a literal or a borrowed pointer must never be added to such a
// list.
void free_string_list(smartlist_t *sl)
{
  if (!sl)
    return;
  SMARTLIST_FOREACH(sl, char *, cp, zub_free(cp));
  smartlist_free(sl);
}

}  // namespace

// Joins the record type to its tables and callbacks, and is what each generic config_ call here
// receives. The values are positional, so their order has to follow the members of
// config_format_t. The size, the magic number and its offset describe a record that the generic
// code sees only as a void pointer. The last callback goes through or_options_free_ because
// config_free_ works from this format, and the fields freed by hand there have no row in
// option_vars_.
config_format_t options_format = {
    sizeof(or_options_t),
    OR_OPTIONS_MAGIC,
    offsetof(or_options_t, magic_),
    option_abbrevs_,
    option_deprecation_notes_,
    option_vars_,
    options_validate_cb,
    nullptr,
    [](void *record) { or_options_free_(static_cast<or_options_t *>(record)); },
};

// Only creates the record; the defaults of the table are not applied until options_init is called
// on it. The caller owns the result and either releases it with or_options_free or passes it to
// one of the functions below that take ownership.
or_options_t *options_new(void)
{
  return static_cast<or_options_t *>(config_new(&options_format));
}

// Second step after options_new: gives the record the default values listed in option_vars_, not
// those of a defaults file or of the test network. Values from the user's configuration have to be
// assigned after this.
void options_init(or_options_t *options)
{
  config_init(&options_format, options);
}

// Frees a whole record: first the fields that no table row describes, then the rest through
// config_free_. A pointer or list added to or_options_t without a row in option_vars_ must get its
// own line here, or it leaks each time the configuration is replaced. Null is accepted, which lets
// callers pass records that were never set.
void or_options_free_(or_options_t *options)
{
  if (!options)
    return;
  // A separate set from the ExcludeNodes and ExcludeExitNodes fields, which have table rows and
  // are left to config_free_.
  routerset_free(options->ExcludeExitNodesUnion_);
  free_routerset_list(options->NodeFamilySets);
  free_string_list(options->SchedulerTypes_);
  free_string_list(options->FilesOpenedByIncludes);
  // The three directories are held apart from what the user wrote: the table fills
  // DataDirectory_option, KeyDirectory_option and CacheDirectory_option, while these fields hold
  // their own strings. They must never point at the _option strings, or the same memory would be
  // freed twice.
  zub_free(options->DataDirectory);
  zub_free(options->KeyDirectory);
  zub_free(options->CacheDirectory);
  zub_free(options->BridgePassword_AuthDigest_);
  zub_free(options->command_arg);
  zub_free(options->master_key_fname);
  // Again a field apart from the table's: the "MyFamily" option is stored in MyFamily_lines, and
  // this list needs its own release.
  config_free_lines(options->MyFamily);
  // Must come last, because it gives up the record itself along with the fields the table knows;
  // options can't be read after this.
  config_free_(&options_format, options);
}

// Says yes to whatever config_find_option resolves, which is more than exact names. By the table's
// prefix rule "Accounting" is accepted and stands for AccountingMax, the first row it begins. Use
// option_get_canonical_name when it matters which option was meant.
int option_is_recognized(const char *key)
{
  return config_find_option(&options_format, key) != nullptr;
}

// Turns a spelling into the name used in the table, so "AccountingR" gives "AccountingRule". The
// result points into the static table: it stays valid for the life of the program and must not be
// freed. It is null when no option matches, so check it before printing.
const char *option_get_canonical_name(const char *key)
{
  const config_var_t *var = config_find_option(&options_format, key);
  return var ? var->name : nullptr;
}

// Reads from the record passed in and not from the installed one, so it also works on a candidate
// that has not been put in place yet. The key is resolved against the same table as in the lookups
// above.
config_line_t *option_get_assignment(const or_options_t *options, const char *key)
{
  return config_get_assigned_option(&options_format, options, key, 1);
}

// Turns a record into text, with how_to_dump deciding two things: which record counts as the
// default, and whether the dump is a minimal one. The text comes straight from config_dump. An
// unknown mode gives null, so callers that pass on a mode from outside must be ready for it.
char *options_dump(const or_options_t *options, int how_to_dump)
{
  const or_options_t *use_defaults;
  int minimal;
  switch (how_to_dump) {
    case DUMP_HOW_MINIMAL:
      // May still be null if no defaults record has been set. This mode then passes config_dump
      // exactly the same arguments as DUMP_HOW_NONBUILTIN.
      use_defaults = global_default_options;
      minimal = 1;
      break;
    case DUMP_HOW_NONBUILTIN:
      // Leaves the comparison record out but stays minimal, so a value that came from the defaults
      // file is not dropped for matching that file.
      use_defaults = nullptr;
      minimal = 1;
      break;
    case DUMP_HOW_ALL:
      // No record is needed for comparison, since nothing is to be left out as a default.
      use_defaults = nullptr;
      minimal = 0;
      break;
    default:
      // Reaching this means a caller passed a value outside the three modes. It is logged as a
      // bug, and the early return keeps use_defaults and minimal from being read before they are
      // set.
      log_warn(LD_BUG, "Bogus value for how_to_dump==%d", how_to_dump);
      return nullptr;
  }
  return config_dump(&options_format, use_defaults, options, minimal, 0);
}

// Builds the record on first use and returns that same one on later calls. It stays owned by this
// file: callers must not free it, and it must never be given to config_replace_global_options or
// config_set_global_default_options, which would free it while builtin_default_options still
// pointed to it. A change made through the returned pointer is seen by all later callers.
or_options_t *config_builtin_default_options(void)
{
  // Built here on demand instead of at start-up, so it costs nothing in a run that never asks for
  // it.
  if (!builtin_default_options) {
    builtin_default_options = options_new();
    options_init(builtin_default_options);
  }
  return builtin_default_options;
}

// Installs new_val and takes ownership of it; the record it replaces is freed. A pointer to the
// old record kept from before the call is dangling afterwards, and so are the strings and lists
// inside it, so callers must fetch the options again. With no earlier record, old is null and
// there is nothing to free.
void config_replace_global_options(or_options_t *new_val)
{
  // Has to be read first, because the next call overwrites the only pointer to the old record.
  or_options_t *old = config_get_global_options_or_null();
  // The new record goes in before the old one is freed, so code that asks for the options
  // meanwhile never gets memory that is being released.
  config_set_global_options_raw(new_val);
  // Installing the record that is already in place must not free it, or the global pointer would
  // be left on released memory.
  if (old != new_val)
    or_options_free(old);
}

// Null until config_set_global_default_options has stored a record. The result is borrowed: the
// next call that stores a different one frees it.
const or_options_t *config_get_global_default_options(void)
{
  return global_default_options;
}

// Stores the record made from the defaults file and takes ownership of it, as
// config_replace_global_options does for the installed one. Passing null drops the stored
// defaults, after which DUMP_HOW_MINIMAL has no record to compare with.
void config_set_global_default_options(or_options_t *new_defaults)
{
  // Setting the same record again keeps it. Otherwise the old one is freed here, just before the
  // pointer is overwritten, so nothing that reads global_default_options may be added between the
  // two steps.
  if (global_default_options != new_defaults)
    or_options_free(global_default_options);
  global_default_options = new_defaults;
}

// Releases the option records and then the state of the related config modules. It is meant for
// shutdown, when no code still holds a pointer into the options. The three records must be three
// separate objects: one stored both as the installed record and as the defaults would be freed
// twice.
void config_free_all(void)
{
  or_options_t *current = config_get_global_options_or_null();
  // Cleared before the record is freed, so code run during the release finds no installed options
  // instead of a half-freed record.
  config_set_global_options_raw(nullptr);
  // This and the next two may be null, for instance when start-up stopped early or the built-in
  // defaults were never asked for.
  or_options_free(current);
  or_options_free(global_default_options);
  or_options_free(builtin_default_options);
  // The modules that load, apply and use the options keep state of their own, which
  // or_options_free_ doesn't reach, so each one has its own release call.
  config_load_free_all();
  config_apply_free_all();
  config_services_free_all();
  ports_free_all();
}
