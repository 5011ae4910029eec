"""The analyzer's stages written out in plain Python, for timing only.

Each method makes the same pandas, numpy, scikit-learn, requests and logging
calls as the extension's, with the same arguments and in the same order, so
that timing one against the other isolates what the extension itself costs.
Nothing here is used by the test suite.
"""

import logging
import time

import numpy as np
import pandas as pd
import pytz
import requests
from requests.adapters import HTTPAdapter
from sklearn.cluster import DBSCAN
from sklearn.metrics import silhouette_score
from urllib3.util.retry import Retry

DEFAULT_API_URL = "https://localhost/dev/morlisk/data/"
DEFAULT_JUMP_THRESHOLD = 5000
DEFAULT_WINDOW_SIZE = 30
DEFAULT_TIMEOUT = 10
DEFAULT_RETRY_STRATEGY = Retry(total=3, backoff_factor=1, status_forcelist=[429, 500, 502, 503, 504])


def _create_session():
    session = requests.Session()
    adapter = HTTPAdapter(max_retries=DEFAULT_RETRY_STRATEGY)
    session.mount("https://", adapter)
    session.mount("http://", adapter)
    return session


class BaselineAnalyzer:
    def __init__(
        self,
        fid,
        table="adc_l_r_a_4_alt_1013",
        minutes=2,
        altitude=10000,
        timezone="UTC",
        api_url=DEFAULT_API_URL,
        noise_method="simple",
        dbscan_eps=0.51,
        simple_jump_threshold=DEFAULT_JUMP_THRESHOLD,
        simple_window_size=DEFAULT_WINDOW_SIZE,
    ):
        # The logger is the extension's own, so both write to the same
        # handlers and pay for the same disabled debug calls.
        self.logger = logging.getLogger("vantrosk")
        self.table = table
        self.fid = fid
        self.minutes = minutes
        self.altitude = altitude
        self.timezone = pytz.timezone(timezone) if timezone else "UTC"
        self.api_url = api_url
        self.noise_method = noise_method.lower()
        self.dbscan_eps = float(dbscan_eps)
        self.simple_jump_threshold = simple_jump_threshold
        self.simple_window_size = simple_window_size
        self.session = _create_session()

    def fetch_data(self, fid):
        self.logger.debug(f"Fetching data for {self.table}/{fid}")
        url = f"{self.api_url}{self.table}/?fid={fid}"
        start_time = time.time()
        try:
            response = self.session.get(url, timeout=DEFAULT_TIMEOUT)
            response.raise_for_status()
            df = pd.DataFrame(response.json())
            df["time"] = pd.to_datetime(df["time"], utc=True)
            elapsed = time.time() - start_time
            self.logger.debug(f"Fetched {len(df)} records in {elapsed:.2f}s")
            return df[["time", "value"]], elapsed
        except requests.exceptions.RequestException as e:
            self.logger.error(f"API request failed for FID {fid}: {e}")
        except (ValueError, KeyError) as e:
            self.logger.error(f"Data parsing error for FID {fid}: {e}")
        return None, time.time() - start_time

    def simple_noise_filter(self, df):
        if df.empty:
            self.logger.warning("Empty DataFrame received for filtering")
            return df, 0.0
        self.logger.debug("Applying simple noise filters")
        start_time = time.time()
        try:
            df = df.copy().sort_values("time")
            df["value_diff"] = df["value"].diff().abs()
            df = df[(df["value_diff"] < self.simple_jump_threshold) | df["value_diff"].isna()]
            window = min(self.simple_window_size, max(len(df) // 2, 1))
            df["median"] = df["value"].rolling(window=window, min_periods=1, center=True).median()
            df["q1"] = df["value"].rolling(window=window, min_periods=1, center=True).quantile(0.25)
            df["q3"] = df["value"].rolling(window=window, min_periods=1, center=True).quantile(0.75)
            df["iqr"] = df["q3"] - df["q1"]
            lower_bound = df["q1"] - 1.5 * df["iqr"]
            upper_bound = df["q3"] + 1.5 * df["iqr"]
            filtered = df[(df["value"] >= lower_bound) & (df["value"] <= upper_bound)]
            result = filtered.drop(columns=["value_diff", "median", "q1", "q3", "iqr"])
            elapsed = time.time() - start_time
            self.logger.debug(f"Filtered {len(result)}/{len(df)} records in {elapsed:.2f}s")
            return result, elapsed
        except Exception as e:
            self.logger.error(f"Simple filtering failed: {e}")
            return None, time.time() - start_time

    def dbscan_noise_filter(self, df):
        if df.empty or len(df) < 20:
            self.logger.warning("Insufficient data for DBSCAN filtering")
            return df, 0.0
        self.logger.debug("Applying DBSCAN noise detection")
        start_time = time.time()
        try:
            X = df[["value"]].values
            min_samples_range = range(18, 180, 18)
            best_score = -1
            best_params = None
            for min_samples in min_samples_range:
                db = DBSCAN(eps=self.dbscan_eps, min_samples=min_samples, n_jobs=-1)
                labels = db.fit_predict(X)
                unique_labels = np.unique(labels)
                if len(unique_labels) < 2 or -1 not in unique_labels:
                    continue
                try:
                    score = silhouette_score(X, labels)
                    if score > best_score:
                        best_score = score
                        best_params = min_samples
                except BaseException:
                    continue
            min_samples = best_params if best_params else 18
            self.logger.debug(f"Using DBSCAN params: eps={self.dbscan_eps}, min_samples={min_samples}")
            db = DBSCAN(eps=self.dbscan_eps, min_samples=min_samples, n_jobs=-1)
            labels = db.fit_predict(X)
            non_noise_mask = labels != -1
            final_mask = np.zeros(len(df), dtype=bool)
            if np.any(non_noise_mask):
                non_noise_indices = np.flatnonzero(non_noise_mask)
                non_noise_values = df.loc[non_noise_mask, "value"].values
                if non_noise_values.shape[0] > 1:
                    diffs = np.abs(non_noise_values[1:] - non_noise_values[:-1])
                    diff_mask = np.concatenate(([True], diffs < 5000))
                else:
                    diff_mask = np.array([True])
                final_mask[non_noise_indices] = diff_mask
            result = df.loc[final_mask]
            elapsed = time.time() - start_time
            self.logger.debug(f"DBSCAN filtered {len(result)}/{len(df)} records in {elapsed:.2f}s")
            return result, elapsed
        except Exception as e:
            self.logger.error(f"DBSCAN filtering failed: {e}")
            return None, time.time() - start_time

    def detect_level_flights(self, df):
        self.logger.debug("Detecting level flights")
        start_time = time.time()
        try:
            df = df.sort_values("time").copy()
            df["altitude"] = (df["value"] / 100).round() * 100
            df["group_marker"] = (
                (df["altitude"] != df["altitude"].shift(1)) | (df["time"].diff() > pd.Timedelta(minutes=5))
            ).cumsum()
            segments = df.groupby("group_marker").agg(
                start_time=("time", "min"),
                end_time=("time", "max"),
                altitude=("altitude", "first"),
            )
            segments["duration"] = segments["end_time"] - segments["start_time"]
            min_duration = pd.Timedelta(minutes=self.minutes)
            level_flights = segments[
                (segments["duration"] > min_duration) & (segments["altitude"] > self.altitude)
            ].copy()
            if level_flights.empty:
                self.logger.debug("No level flights detected")
                return pd.DataFrame(), time.time() - start_time
            level_flights["merge_group"] = (level_flights["altitude"] != level_flights["altitude"].shift(1)).cumsum()
            merged = (
                level_flights.groupby(["merge_group", "altitude"])
                .agg(start_time=("start_time", "min"), end_time=("end_time", "max"))
                .reset_index()
            )
            merged["duration"] = merged["end_time"] - merged["start_time"]
            merged["duration_str"] = merged["duration"].apply(lambda td: str(td).split()[-1].zfill(8))
            merged["altitude"] = merged["altitude"].astype(int)
            merged["start_time"] = merged["start_time"].dt.tz_convert(self.timezone).dt.strftime("%Y-%m-%d %H:%M:%S")
            merged["end_time"] = merged["end_time"].dt.tz_convert(self.timezone).dt.strftime("%Y-%m-%d %H:%M:%S")
            result = merged[["start_time", "end_time", "duration_str", "altitude"]]
            result.columns = ["start_time", "end_time", "duration", "altitude"]
            elapsed = time.time() - start_time
            self.logger.debug(f"Detected {len(result)} level flights in {elapsed:.2f}s")
            return result.sort_values("start_time"), elapsed
        except Exception as e:
            self.logger.error(f"Detection failed: {e}")
            return pd.DataFrame(), time.time() - start_time

    def analyze_flight(self, fid):
        self.logger.debug(f"Starting analysis for flight {fid}")
        metrics = {}
        result = {}
        df, fetch_time = self.fetch_data(fid)
        metrics["fetch"] = fetch_time
        if df is None or df.empty:
            self.logger.error(f"No data available for flight {fid}")
            return {"fid": fid, "result": result, "metrics": metrics, "error": "DATA_FETCH_FAILED"}
        if self.noise_method == "dbscan":
            filtered_df, filter_time = self.dbscan_noise_filter(df)
        else:
            filtered_df, filter_time = self.simple_noise_filter(df)
        metrics["filter"] = filter_time
        if filtered_df is None or filtered_df.empty:
            self.logger.error(f"Filtering produced no usable data for flight {fid}")
            return {"fid": fid, "result": result, "metrics": metrics, "error": "FILTERING_FAILED"}
        result_df, detect_time = self.detect_level_flights(filtered_df)
        metrics["detect"] = detect_time
        metrics["total"] = sum(metrics.values())
        result = result_df.to_dict()
        self.logger.debug(f"Analysis for flight {fid} completed in {metrics['total']:.2f}s")
        return {"fid": fid, "result": result, "metrics": metrics, "error": None}
