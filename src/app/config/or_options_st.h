/*
 * Defines the record that carries the configuration through loading, validation and application.
 * Text and line-list members keep what was configured, while computed members hold the parsed
 * result, often under a sibling name, such as SocksPort_lines beside SocksPort_set or SafeLogging
 * beside SafeLogging_. Code that acts on such an option reads the computed form, which has a
 * meaning once validation has filled it. parse_ports, for instance, reads the port line lists and
 * writes the port bits.
 */
#pragma once
// The running configuration: one member per option of the option table, then
// the members that loading, validation and application compute from them.

#include <cstdint>
#include <ctime>

#include "feature/nodelist/dirinfo_type.h"
#include "lib/encoding/confline.h"
#include "lib/net/address.h"

// These two types are held by pointer alone, so a forward declaration is enough. zub_addr_t is
// embedded by value further down and needs its full definition from the header.
struct smartlist_t;
struct routerset_t;

// What the command line asked the process to do.
enum {
  // Zero is the plain run, so a zeroed record selects it.
  CMD_RUN_ZUB = 0,
  CMD_LIST_FINGERPRINT = 1,
  CMD_HASH_PASSWORD = 2,
  CMD_VERIFY_CONFIG = 3,
  CMD_RUN_UNITTESTS = 4,
  CMD_DUMP_CONFIG = 5,
  CMD_KEYGEN = 6,
  CMD_KEY_EXPIRATION = 7,
};

enum {
  FORCE_PASSPHRASE_AUTO = 0,
  FORCE_PASSPHRASE_ON = 1,
  FORCE_PASSPHRASE_OFF = 2,
};

// TransProxyType_parsed.
enum {
  TPT_DEFAULT = 0,
  TPT_PF_DIVERT = 1,
  TPT_IPFW = 2,
  TPT_TPROXY = 3,
};

// AccountingRule.
enum {
  ACCT_MAX = 0,
  ACCT_SUM = 1,
  ACCT_IN = 2,
  ACCT_OUT = 3,
};

// SafeLogging_.
enum {
  // Zero scrubs the most, so a record that was never filled in hides addresses. safe_str_client
  // scrubs at this value alone, while safe_str scrubs at every value but SAFELOG_SCRUB_NONE.
  SAFELOG_SCRUB_ALL = 0,
  SAFELOG_SCRUB_RELAY = 1,
  SAFELOG_SCRUB_NONE = 2,
};

// First index of OutboundBindAddresses; the second is 0 for IPv4, 1 for IPv6.
enum {
  OUTBOUND_ADDR_EXIT = 0,
  OUTBOUND_ADDR_OR = 1,
  // A row of its own in the table, not a combination of the two values above, which are plain
  // indexes and not bits.
  OUTBOUND_ADDR_EXIT_AND_OR = 2,
  // The number of kinds, used as the first dimension of OutboundBindAddresses. A new kind has to
  // go before it and raise it, or its index would fall past the end of the table.
  OUTBOUND_ADDR_MAX = 3,
};

#define OR_OPTIONS_MAGIC 0x8AB75Du

struct or_options_t {
  uint32_t magic_;

  // Set by the loading chain.
  int command;
  char *command_arg;
  int keygen_force_passphrase;
  int use_keygen_passphrase_fd;
  int keygen_passphrase_fd;
  int change_key_passphrase;
  char *master_key_fname;
  int IncludeUsed;
  smartlist_t *FilesOpenedByIncludes;

  // One member per option row, in table order.
  uint64_t AccountingMax;
  // Kept as text; the computed AccountingRule further down holds one of the ACCT_ values.
  char *AccountingRule_option;
  char *AccountingStart;
  char *Address;
  int AllowNonRFC953Hostnames;
  // A config_line_t member is the head of a list linked through next, with a node for each line
  // given. The port code takes a null head as an option without lines.
  config_line_t *AlternateBridgeAuthority;
  config_line_t *AlternateDirAuthority;
  int AssumeReachable;
  config_line_t *AuthDirBadExit;
  smartlist_t *AuthDirBadExitCCs;
  config_line_t *AuthDirInvalid;
  smartlist_t *AuthDirInvalidCCs;
  uint64_t AuthDirFastGuarantee;
  uint64_t AuthDirGuardBWGuarantee;
  int AuthDirPinKeys;
  config_line_t *AuthDirReject;
  smartlist_t *AuthDirRejectCCs;
  int AuthDirListBadExits;
  int AuthDirMaxServersPerAddr;
  int AuthDirHasIPv6Connectivity;
  int AuthoritativeDir;
  int AutomapHostsOnResolve;
  smartlist_t *AutomapHostsSuffixes;
  int AvoidDiskWrites;
  uint64_t BandwidthBurst;
  uint64_t BandwidthRate;
  int BridgeAuthoritativeDir;
  config_line_t *Bridges;
  char *BridgePassword;
  int BridgeRecordUsageByCountry;
  // check_server_ports exempts a bridge from the rule that a relay advertising an ORPort must
  // advertise one that binds IPv4.
  int BridgeRelay;
  char *BridgeDistribution;
  char *CacheDirectory_option;
  int CacheDirectoryGroupReadable;
  int CellStatistics;
  int PaddingStatistics;
  int LearnCircuitBuildTimeout;
  int CircuitBuildTimeout;
  int CircuitsAvailableTimeout;
  int CircuitStreamTimeout;
  double CircuitPriorityHalflife;
  int ClientDNSRejectInternalAddresses;
  // When set, parse_ports skips the ORPort, ExtORPort and DirPort lines, so the matching _set bits
  // come out 0.
  int ClientOnly;
  // Only the value 1 turns this preference on, and it then also makes fascist_firewall_use_ipv6
  // answer yes. It has no say for a relay, which stays with IPv4, or when ClientUseIPv4 is 0,
  // which forces IPv6.
  int ClientPreferIPv6ORPort;
  int ClientPreferIPv6DirPort;
  int ClientRejectInternalAddresses;
  config_line_t *ClientTransportPlugin;
  int ClientUseIPv6;
  // The value 0 makes IPv6 both allowed and preferred for a client, whatever ClientUseIPv6 says.
  int ClientUseIPv4;
  char *ConsensusParams;
  int ConnLimit;
  int ConnDirectionStatistics;
  int ConstrainedSockets;
  uint64_t ConstrainedSockSize;
  char *ContactInfo;
  config_line_t *ControlPort_lines;
  int ControlPortFileGroupReadable;
  char *ControlPortWriteToFile;
  // Lines name unix socket paths, with a bare "0" for none. They become records of the same
  // listener type as ControlPort lines, yet a unix socket does not count towards ControlPort_set.
  config_line_t *ControlSocket;
  // The starting value for control lines, which a GroupWritable or NoGroupWritable word on the
  // line replaces.
  int ControlSocketsGroupWritable;
  // Plays the same part for SocksPort and HTTPTunnelPort lines.
  int UnixSocksGroupWritable;
  int CookieAuthentication;
  int CookieAuthFileGroupReadable;
  char *CookieAuthFile;
  int CountPrivateBandwidth;
  // The directory as configured. File names are built from the computed DataDirectory, so code
  // that needs a path must not take this member.
  char *DataDirectory_option;
  int DataDirectoryGroupReadable;
  int DisableOOSCheck;
  int DisableNetwork;
  int DirAllowPrivateAddresses;
  int TestingAuthDirTimeToLearnReachability;
  config_line_t *DirPolicy;
  config_line_t *DirPort_lines;
  char *DirPortFrontPage;
  int DirReqStatistics_option;
  config_line_t *DirAuthorities;
  int DirCache;
  double DirAuthorityFallbackRate;
  int DisableAllSwap;
  config_line_t *DNSPort_lines;
  int DoSCircuitCreationEnabled;
  int DoSCircuitCreationMinConnections;
  int DoSCircuitCreationRate;
  int DoSCircuitCreationBurst;
  int DoSCircuitCreationDefenseType;
  int DoSCircuitCreationDefenseTimePeriod;
  int DoSConnectionEnabled;
  int DoSConnectionMaxConcurrentCount;
  int DoSConnectionDefenseType;
  int DoSRefuseSingleHopClientRendezvous;
  int DownloadExtraInfo;
  int TestingEnableConnBwEvent;
  int TestingEnableCellStatsEvent;
  int EnforceDistinctSubnets;
  routerset_t *EntryNodes;
  int EntryStatistics;
  int TestingEstimatedDescriptorPropagationTime;
  routerset_t *ExcludeNodes;
  routerset_t *ExcludeExitNodes;
  routerset_t *ExitNodes;
  config_line_t *ExitPolicy;
  int ExitPolicyRejectPrivate;
  int ExitPolicyRejectLocalInterfaces;
  int ExitPortStatistics;
  int ExtendAllowPrivateAddresses;
  int ExitRelay;
  config_line_t *ExtORPort_lines;
  char *ExtORPortCookieAuthFile;
  int ExtORPortCookieAuthFileGroupReadable;
  int ExtraInfoStatistics;
  int ExtendByEd25519ID;
  config_line_t *FallbackDir;
  int UseDefaultFallbackDirs;
  int FascistFirewall;
  smartlist_t *FirewallPorts;
  int FetchDirInfoEarly;
  int FetchDirInfoExtraEarly;
  int FetchServerDescriptors;
  int FetchHidServDescriptors;
  int FetchUselessDescriptors;
  int GeoIPExcludeUnknown;
  char *GeoIPFile;
  char *GeoIPv6File;
  int GuardLifetime;
  int HardwareAccel;
  int HeartbeatPeriod;
  int MainloopStats;
  char *AccelName;
  char *AccelDir;
  // When this, HashedControlSessionPassword or CookieAuthentication is set, parse_ports counts the
  // control port as authenticated and merely warns about a non-local address. With none of them it
  // drops such a port.
  config_line_t *HashedControlPassword;
  config_line_t *RendConfigLines;
  int HiddenServiceStatistics_option;
  config_line_t *HidServAuth;
  char *ClientOnionAuthDir;
  int HiddenServiceSingleHopMode;
  int HiddenServiceNonAnonymousMode;
  char *HTTPProxy;
  char *HTTPProxyAuthenticator;
  char *HTTPSProxy;
  char *HTTPSProxyAuthenticator;
  config_line_t *HTTPTunnelPort_lines;
  int IPv6Exit;
  config_line_t *ServerTransportPlugin;
  config_line_t *ServerTransportListenAddr;
  config_line_t *ServerTransportOptions;
  int SigningKeyLifetime;
  char *Socks4Proxy;
  char *Socks5Proxy;
  char *Socks5ProxyUsername;
  char *Socks5ProxyPassword;
  char *KeyDirectory_option;
  int KeyDirectoryGroupReadable;
  routerset_t *HSLayer2Nodes;
  routerset_t *HSLayer3Nodes;
  int KeepalivePeriod;
  // Matters for listening ports below 1024 together with AccountingMax: when it is off, or the
  // platform lacks capability support, check_server_ports warns that binding again after
  // hibernation may fail.
  int KeepBindCapabilities;
  config_line_t *Logs;
  int LogMessageDomains;
  int LogTimeGranularity;
  int TruncateLogFile;
  char *SyslogIdentityTag;
  char *AndroidIdentityTag;
  smartlist_t *LongLivedPorts;
  config_line_t *AddressMap;
  uint64_t MaxAdvertisedBandwidth;
  int MaxCircuitDirtiness;
  int MaxClientCircuitsPending;
  // Not an option: the circuits one waiting stream may launch for itself
  // while the network view stays the same, however few are pending; past
  // them it waits for a circuit that suits it or for SocksTimeout.
  static constexpr int MAX_CIRCUITS_LAUNCHED_PER_STREAM = 3;
  int MaxConsensusAgeForDiffs;
  // The configured amount; MaxMemInQueues and its low threshold are computed members.
  uint64_t MaxMemInQueues_raw;
  int MaxOnionQueueDelay;
  uint64_t MaxUnparseableDescSizeToLog;
  int MinMeasuredBWsForAuthToIgnoreAdvertised;
  config_line_t *MyFamily_lines;
  int NewCircuitPeriod;
  config_line_t *NATDPort_lines;
  char *Nickname;
  config_line_t *NodeFamilies;
  int NoExec;
  // Zero makes get_num_cpus detect the count; another value is returned as it stands.
  int NumCPUs;
  int NumDirectoryGuards;
  int NumEntryGuards;
  int NumPrimaryGuards;
  int OfflineMasterKey;
  config_line_t *ORPort_lines;
  // This list and the next two are parsed together into OutboundBindAddresses.
  config_line_t *OutboundBindAddress;
  config_line_t *OutboundBindAddressOR;
  config_line_t *OutboundBindAddressExit;
  int PathBiasCircThreshold;
  double PathBiasNoticeRate;
  double PathBiasWarnRate;
  double PathBiasExtremeRate;
  int PathBiasScaleThreshold;
  int PathBiasDropGuards;
  int PathBiasUseThreshold;
  double PathBiasNoticeUseRate;
  double PathBiasExtremeUseRate;
  int PathBiasScaleUseThreshold;
  double PathsNeededToBuildCircuits;
  uint64_t PerConnBWBurst;
  uint64_t PerConnBWRate;
  char *PidFile;
  int TestingZubNetwork;
  uint64_t TestingMinExitFlagThreshold;
  uint64_t TestingMinFastFlagThreshold;
  int TestingLinkCertLifetime;
  int TestingAuthKeyLifetime;
  int TestingLinkKeySlop;
  int TestingAuthKeySlop;
  int TestingSigningKeySlop;
  int OptimisticData;
  int ProtocolWarnings;
  smartlist_t *PublishServerDescriptor;
  int PublishHidServDescriptors;
  config_line_t *ReachableAddresses;
  config_line_t *ReachableDirAddresses;
  config_line_t *ReachableORAddresses;
  config_line_t *RecommendedVersions;
  config_line_t *RecommendedClientVersions;
  config_line_t *RecommendedServerVersions;
  config_line_t *RecommendedPackages;
  int ReducedConnectionPadding;
  int ConnectionPadding;
  int RefuseUnknownExits;
  smartlist_t *RejectPlaintextPorts;
  uint64_t RelayBandwidthBurst;
  uint64_t RelayBandwidthRate;
  int RendPostPeriod;
  int RephistTrackTime;
  int RunAsDaemon;
  int ReducedExitPolicy;
  int Sandbox;
  // The log helpers test SafeLogging_, so changing this text alone does not alter the scrubbing.
  char *SafeLogging;
  int SafeSocks;
  int ServerDNSAllowBrokenConfig;
  int ServerDNSAllowNonRFC953Hostnames;
  int ServerDNSDetectHijacking;
  int ServerDNSRandomizeCase;
  char *ServerDNSResolvConfFile;
  int ServerDNSSearchDomains;
  smartlist_t *ServerDNSTestAddresses;
  int KISTSchedRunInterval;
  double KISTSockBufSizeFactor;
  smartlist_t *Schedulers;
  int ShutdownWaitLength;
  config_line_t *SocksPolicy;
  config_line_t *SocksPort_lines;
  int SocksTimeout;
  int SSLKeyLifetime;
  int StrictNodes;
  int TestSocks;
  int TokenBucketRefillInterval;
  smartlist_t *TrackHostExits;
  int TrackHostExitsExpire;
  config_line_t *TransPort_lines;
  char *TransProxyType;
  int UpdateBridgesFromAuthority;
  int UseBridges;
  int UseEntryGuards_option;
  int UseGuardFraction;
  int UseMicrodescriptors;
  char *User;
  int AuthDirSharedRandomness;
  int AuthDirTestEd25519LinkKeys;
  int V3AuthoritativeDir;
  int TestingV3AuthInitialVotingInterval;
  int TestingV3AuthInitialVoteDelay;
  int TestingV3AuthInitialDistDelay;
  int TestingV3AuthVotingStartOffset;
  int V3AuthVotingInterval;
  int V3AuthVoteDelay;
  int V3AuthDistDelay;
  int V3AuthNIntervalsValid;
  int V3AuthUseLegacyKey;
  char *V3BandwidthsFile;
  char *GuardfractionFile;
  int VersioningAuthoritativeDir;
  char *VirtualAddrNetworkIPv4;
  char *VirtualAddrNetworkIPv6;
  smartlist_t *WarnPlaintextPorts;
  int ReloadZubrcOnSIGHUP;
  int AllDirActionsPrivate;
  int DisablePredictedCircuits;
  int DisableSignalHandlers;
  int LeaveStreamsUnattached;
  config_line_t *HashedControlSessionPassword;
  char *OwningControllerProcess;
  uint64_t OwningControllerFD;
  int MinUptimeHidServDirectoryV2;
  int TestingServerDownloadInitialDelay;
  int TestingClientDownloadInitialDelay;
  int TestingServerConsensusDownloadInitialDelay;
  int TestingClientConsensusDownloadInitialDelay;
  int ClientBootstrapConsensusAuthorityDownloadInitialDelay;
  int ClientBootstrapConsensusFallbackDownloadInitialDelay;
  int ClientBootstrapConsensusAuthorityOnlyDownloadInitialDelay;
  int ClientBootstrapConsensusMaxInProgressTries;
  int TestingBridgeDownloadInitialDelay;
  int TestingBridgeBootstrapDownloadInitialDelay;
  int TestingClientMaxIntervalWithoutRequest;
  int TestingDirConnectionMaxStall;
  routerset_t *TestingDirAuthVoteExit;
  int TestingDirAuthVoteExitIsStrict;
  routerset_t *TestingDirAuthVoteGuard;
  int TestingDirAuthVoteGuardIsStrict;
  routerset_t *TestingDirAuthVoteHSDir;
  int TestingDirAuthVoteHSDirIsStrict;
  int UsingTestNetworkDefaults_;

  // Computed by validation.
  char *DataDirectory;
  char *KeyDirectory;
  char *CacheDirectory;
  routerset_t *ExcludeExitNodesUnion_;
  smartlist_t *NodeFamilySets;
  config_line_t *MyFamily;
  // The second index picks the family: [OUTBOUND_ADDR_OR][0] is the IPv4 entry of the OR kind and
  // [OUTBOUND_ADDR_OR][1] its IPv6 entry.
  zub_addr_t OutboundBindAddresses[OUTBOUND_ADDR_MAX][2];
  int TransProxyType_parsed;
  uint64_t MaxMemInQueues;
  uint64_t MaxMemInQueues_low_threshold;
  // parse_ports sets these bits, on a validate-only run too, when some record of the kind would
  // open a listener. NoListen records do not count. A unix socket counts for the Socks, Trans,
  // NATD, DNS and HTTPTunnel bits but not for the other four.
  unsigned int ORPort_set : 1;
  unsigned int SocksPort_set : 1;
  unsigned int TransPort_set : 1;
  unsigned int NATDPort_set : 1;
  unsigned int ControlPort_set : 1;
  unsigned int DirPort_set : 1;
  unsigned int DNSPort_set : 1;
  unsigned int ExtORPort_set : 1;
  unsigned int HTTPTunnelPort_set : 1;
  dirinfo_type_t PublishServerDescriptor_;
  zub_addr_t HTTPProxyAddr;
  uint16_t HTTPProxyPort;
  zub_addr_t HTTPSProxyAddr;
  uint16_t HTTPSProxyPort;
  zub_addr_t Socks4ProxyAddr;
  uint16_t Socks4ProxyPort;
  zub_addr_t Socks5ProxyAddr;
  uint16_t Socks5ProxyPort;
  int AccountingRule;
  int SafeLogging_;
  int UseEntryGuards;
  int DirReqStatistics;
  int HiddenServiceStatistics;
  smartlist_t *SchedulerTypes_;

  // Set when the options are applied.
  int ConnLimit_;
  int ConnLimit_high_thresh;
  int ConnLimit_low_thresh;
  // 32 bytes: SHA-256 of the HTTP authenticator built from BridgePassword.
  char *BridgePassword_AuthDigest_;
};
