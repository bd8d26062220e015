# Written by scripts/busy-tests.py from a run under ASan. Tests (a suite
# each) that keep a core busy: at least half a core for at least a second.
set(KESTO_BUSY_TESTS
  [=[actor/DispatcherDeathTest]=]
  [=[actor/Table/MailboxFanInTest]=]
  [=[actor/Table/ParkingTest]=]
  [=[actor/Table/RouterTest]=]
  [=[actor/Table/TellAllTest]=]
  [=[cloud/AgentControllerTest]=]
  [=[cloud/AgentIdActorTest]=]
  [=[cloud/AgentManualClockTest]=]
  [=[cloud/AgentPingTest]=]
  [=[cloud/AgentScenarioTest]=]
  [=[cloud/AgentTest]=]
  [=[cloud/Cases/AgentBadGateTest]=]
  [=[cloud/Cases/AgentForwardingTest]=]
  [=[cloud/CloudLinkReplayTest]=]
  [=[cloud/CloudLinkTest]=]
  [=[cloud/HttpAndHttps/CloudWebSocketTest]=]
  [=[cloud/LogUploadTest]=]
  [=[cloud/Login/ChallengeRespScenarioTest]=]
  [=[cloud/Rules/AgentPongViolationTest]=]
  [=[cloud/SimulatedIdentityTest]=]
  [=[cloud/Violations/AgentExitTest]=]
  [=[cloudsim/CloudSimProgramTest]=]
  [=[cloudsim/CloudSimTlsTest]=]
  [=[cloudsim/Table/CloudSimProgramBadOptionTest]=]
  [=[codec/V1FrameBuilderTest]=]
  [=[core/SignatureCheck]=]
  [=[flow/ChannelTest]=]
  [=[flow/CollectorTest]=]
  [=[flow/ForwarderTest]=]
  [=[flow/NetflowParserTest]=]
  [=[flow/SFlowDecoderTest]=]
  [=[flow/Versions/ExporterEndToEndTest]=]
  [=[ftp/FtpClientsTest]=]
  [=[ftp/FtpHostileTest]=]
  [=[ftp/FtpServiceFlowTest]=]
  [=[ftp/FtpThroughAgentTest]=]
  [=[health/ConnectionMonitorTest]=]
  [=[health/HealthMonitorTest]=]
  [=[net/Answers/WebSocketNBBadAnswerTest]=]
  [=[net/BaseWebSocketTest]=]
  [=[net/Ends/BaseWebSocketServerEndTest]=]
  [=[net/Failures/BaseWebSocketFailureTest]=]
  [=[net/GzipBlocksTest]=]
  [=[net/HttpAndHttps/BaseWebSocketSchemeTest]=]
  [=[net/HttpAndHttps/WebSocketNBSchemeTest]=]
  [=[net/Links/ReadWithoutWaitingTest]=]
  [=[net/NetworkSecurityDeathTest]=]
  [=[net/NetworkSecurityTest]=]
  [=[net/Schemes/BaseWebSocketRedirectSchemeTest]=]
  [=[net/SelecterTest]=]
  [=[net/TcpBoundSessionTest]=]
  [=[net/TcpConnectSessionTest]=]
  [=[net/TcpSecureConnectSessionTest]=]
  [=[net/UdpSessionTest]=]
  [=[platform/FileRegistryStore]=]
  [=[platform/ProcessServiceManagerTest]=]
  [=[proxy/HttpConnectionSessionTest]=]
  [=[proxy/HttpRequestSessionTest]=]
  [=[proxy/HttpServiceTest]=]
  [=[proxy/HttpTlsTest]=]
  [=[proxy/ProxyServiceTest]=]
  [=[proxy/TricklingRoutedRequestTest]=]
  [=[release/AgentUpgradeRequestTest]=]
  [=[release/Archives/ReleaseUnpackGood]=]
  [=[release/ReleaseDownloadTest]=]
  [=[release/ReleaseUnpackTest]=]
  [=[release/UpgradeActorTest]=]
  [=[release/UpgradeRestartProcessTest]=]
  [=[release/UpgradeThroughCloudLinkTest]=]
  [=[runtime_services/DebugActorTest]=]
  [=[runtime_services/DebugCrashTest]=]
  [=[scan/DegradedIcmp]=]
  [=[scan/PortProbeTest]=]
  [=[scan/ScanRange]=]
  [=[scan/ScanSessionTest]=]
  [=[scan/SmbProbeTest]=]
  [=[scan/SmbdProbeTest]=]
  [=[scan/Table/PingWorkerErrorReplies]=]
  [=[service/Cases/BadInput]=]
  [=[service/Cases/BrokenAgentTest]=]
  [=[service/CommandLineDebug]=]
  [=[service/CommandLineSecrets]=]
  [=[service/InstallDepsScript]=]
  [=[service/MachinePingTest]=]
  [=[service/Moments/StopWhileConnecting]=]
  [=[service/Options/ParseTable]=]
  [=[service/Provisioning]=]
  [=[service/ProvisioningProxy]=]
  [=[service/ProvisioningTls]=]
  [=[service/RootTest]=]
  [=[service/RunScript]=]
  [=[service/ScratchInstall]=]
  [=[service/ServiceProcessTest]=]
  [=[service/SkyHookTest]=]
  [=[service/Table/CommandLineSettings]=]
  [=[service/Table/ProvisioningAnswers]=]
  [=[service/Table/ProxyFaults]=]
  [=[shell/CloudCommand]=]
  [=[shell/CommandExecutorTest]=]
  [=[shell/Commands/NetstatArguments]=]
  [=[shell/Commands/PcapArguments]=]
  [=[shell/Files/ShellTail]=]
  [=[shell/Input/ShellLines]=]
  [=[shell/Keys/ShellProtectedKeys]=]
  [=[shell/ShellCapture]=]
  [=[shell/ShellCopyLogs]=]
  [=[shell/ShellOverTelnetTest]=]
  [=[shell/ShellProgramTest]=]
  [=[shell/ShellRun]=]
  [=[shell/ShellSnmp]=]
  [=[shell/ShellWithoutCollector]=]
  [=[snmp/EngineBoundsTest]=]
  [=[snmp/SnmpServiceTest]=]
  [=[snmp/SnmpThroughAgentTest]=]
  [=[snmp/TableWalkBoundsTest]=]
  [=[snmp/WalkBoundsTest]=]
  [=[syslog/DeviceAddressIndex]=]
  [=[syslog/ForwarderTest]=]
  [=[syslog/RealSendersTest]=]
  [=[syslog/SyslogSessionTest]=]
  [=[syslog/UnknownDevicesTest]=]
  [=[terminal/SshChannelTest]=]
  [=[terminal/SshLoginTest]=]
  [=[terminal/SshParamikoTest]=]
  [=[terminal/TelnetTest]=]
  [=[terminal/Windows/SshResultsWindowTest]=]
)
# Tests that take at least 5 s, each with its seconds: ctest starts the longest first.
set(KESTO_TEST_SECONDS
  [=[actor/Table/MailboxFanInTest]=] 8
  [=[actor/Table/ParkingTest]=] 8
  [=[cloud/AgentControllerTest]=] 11
  [=[cloud/AgentIdActorTest]=] 7
  [=[cloud/AgentScenarioTest]=] 32
  [=[cloud/CloudLinkReplayTest]=] 7
  [=[cloud/CloudLinkTest]=] 23
  [=[cloud/Violations/AgentExitTest]=] 6
  [=[cloudsim/CloudSimUpgradeTest]=] 6
  [=[cloudsim/Framings/CloudSimLoginTest]=] 7
  [=[flow/SflowEndToEndTest]=] 10
  [=[ftp/FtpClientsTest]=] 6
  [=[ftp/FtpControlTest]=] 9
  [=[ftp/FtpHostileTest]=] 5
  [=[ftp/FtpThroughAgentTest]=] 7
  [=[health/ConnectionMonitorTest]=] 5
  [=[net/BaseWebSocketTest]=] 9
  [=[net/WebSocketNBTest]=] 9
  [=[proxy/TricklingDeviceTest]=] 34
  [=[proxy/TricklingRoutedRequestTest]=] 8
  [=[release/ReleaseDownloadTest]=] 10
  [=[release/UpgradeRestartProcessTest]=] 6
  [=[release/UpgradeThroughCloudLinkTest]=] 14
  [=[scan/PingWorkerNetTest]=] 10
  [=[service/Cases/BadInput]=] 6
  [=[service/Cases/BrokenAgentTest]=] 9
  [=[service/InstallDepsScript]=] 5
  [=[service/MachinePingTest]=] 11
  [=[service/Moments/StopWhileConnecting]=] 9
  [=[service/ProcessRolesTest]=] 40
  [=[service/Provisioning]=] 9
  [=[service/RunScript]=] 44
  [=[service/ScratchInstall]=] 87
  [=[service/ServiceProcessTest]=] 15
  [=[service/SiblingWatchProcessTest]=] 56
  [=[service/SkyHookTest]=] 7
  [=[service/Table/CommandLineSettings]=] 8
  [=[service/Table/ProvisioningAnswers]=] 13
  [=[service/Table/ProxyFaults]=] 7
  [=[shell/Commands/NetstatArguments]=] 9
  [=[shell/Commands/PcapArguments]=] 10
  [=[shell/Files/ShellTail]=] 5
  [=[shell/Input/ShellLines]=] 8
  [=[shell/Keys/ShellProtectedKeys]=] 10
  [=[shell/ShellCapture]=] 6
  [=[shell/ShellProgramTest]=] 25
  [=[shell/ShellRun]=] 15
  [=[snmp/EngineBoundsTest]=] 10
  [=[snmp/EngineTest]=] 8
  [=[snmp/SnmpServiceTest]=] 6
  [=[snmp/SnmpThroughAgentTest]=] 14
  [=[syslog/UnknownDevicesTest]=] 5
  [=[terminal/SshChannelTest]=] 30
  [=[terminal/SshLoginTest]=] 33
  [=[terminal/TelnetTest]=] 5
  [=[terminal/Windows/SshResultsWindowTest]=] 6
)
