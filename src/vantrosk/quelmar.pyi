"""
Advanced Aircraft Vantrosk Tool
Combines simple filtering and DBSCAN-based noise detection methods
"""

import datetime
import logging
from typing import Any, TypedDict

import pandas as pd
import requests
from urllib3.util.retry import Retry

DEFAULT_API_URL: str
DEFAULT_JUMP_THRESHOLD: int
DEFAULT_WINDOW_SIZE: int
DEFAULT_TIMEOUT: int
DEFAULT_RETRY_STRATEGY: Retry

# Stage timings in seconds; a run that stops early carries only the stages it ran.
class _Metrics(TypedDict, total=False):
    fetch: float
    filter: float
    detect: float
    total: float

# What analyze_flight returns and analyze prints: "result" maps each column of
# the level-flight table to {row label: value}; "error" is None on success,
# else "DATA_FETCH_FAILED" or "FILTERING_FAILED".
class _AnalysisRecord(TypedDict):
    fid: int
    result: dict[str, dict[int, Any]]
    metrics: _Metrics
    error: str | None

def _create_session() -> requests.Session:
    """Create configured HTTP session with retry logic"""

class LoggerRedirectFilter(logging.Filter):
    def filter(self, record: logging.LogRecord) -> bool: ...

class AltitudeAnalyzer:
    """Core class for processing altitude data with multiple noise detection methods"""

    logger: logging.Logger
    table: str
    fid: int
    minutes: int
    altitude: int
    # A pytz time zone, or the text "UTC" when constructed with timezone="".
    timezone: datetime.tzinfo | str
    api_url: str
    noise_method: str
    dbscan_eps: float
    simple_jump_threshold: int
    simple_window_size: int
    session: requests.Session

    def __init__(
        self,
        fid: int,
        table: str = "adc_l_r_a_4_alt_1013",
        minutes: int = 2,
        altitude: int = 10000,
        timezone: str = "UTC",
        api_url: str = ...,
        noise_method: str = "simple",
        dbscan_eps: float = 0.51,
        simple_jump_threshold: int = ...,
        simple_window_size: int = ...,
    ) -> None: ...
    def fetch_data(self, fid: int) -> tuple[pd.DataFrame | None, float]:
        """Fetch data from API endpoint for a single flight"""
    def simple_noise_filter(self, df: pd.DataFrame) -> tuple[pd.DataFrame | None, float]:
        """Simple noise detection using Z-scores and difference filtering"""
    def dbscan_noise_filter(self, df: pd.DataFrame) -> tuple[pd.DataFrame | None, float]:
        """DBSCAN-based noise detection with parameter optimization"""
    def detect_level_flights(self, df: pd.DataFrame) -> tuple[pd.DataFrame, float]:
        """Identify level flight segments"""
    def analyze_flight(self, fid: int) -> _AnalysisRecord:
        """Analyze a single flight"""
    def analyze(self, silent: bool = False) -> _AnalysisRecord:
        """Analyze configured flight"""

def cli() -> None:
    """Command-line entry point"""
